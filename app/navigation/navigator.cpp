/*
 * Changes the navigation state and tells observers which member changed. Each mutator stores the
 * new value before it calls notify, so an observer that reads the navigator sees the new state.
 */
#include "navigation/navigator.h"

#include <utility>

namespace trelk::navigation {

void Navigator::setPath(Path path) {
  if (path == path_) return;
  path_ = std::move(path);
  notify(Member::path);
}

void Navigator::setConflict(std::optional<EditConflict> conflict) {
  if (conflict == conflict_) return;
  conflict_ = std::move(conflict);
  notify(Member::conflict);
}

void Navigator::push(AppDestination destination) {
  path_.push_back(std::move(destination));
  notify(Member::path);
}

void Navigator::openEditor(const values::Uuid& id) { push(AppDestination::editProfile(id)); }

void Navigator::popToRoot() {
  path_.clear();
  notify(Member::path);
}

void Navigator::closeEditor() {
  // The empty check must come first, as back() on an empty vector is undefined.
  if (path_.empty() || !path_.back().isEditor()) return;
  path_.pop_back();
  notify(Member::path);
}

std::uint64_t Navigator::addObserver(Observer observer) {
  const std::uint64_t id = ++nextObserver_;
  observers_.emplace(id, std::move(observer));
  return id;
}

void Navigator::removeObserver(std::uint64_t id) { observers_.erase(id); }

void Navigator::notify(Member member) {
  // An observer may remove itself or another while it is told.
  const auto observers = observers_;
  // Iterating the copy keeps a running observer alive if it removes itself; the lookup skips those
  // removed meanwhile.
  for (const auto& [id, observer] : observers) {
    if (observers_.contains(id)) observer(member);
  }
}

}  // namespace trelk::navigation
