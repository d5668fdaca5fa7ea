// The main window's navigation state: the path of pages above the home screen, first pushed first,
// and the edit conflict the window shows as an alert until the user decides.
//
// Main thread only. A whole assignment notifies only when the value differs; appending and emptying
// the path always notify, and closing the editor notifies only when it removes a page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "navigation/app_destination.h"
#include "values/uuid.h"

namespace trelk::navigation {

class Navigator {
 public:
  enum class Member { path, conflict };
  using Observer = std::function<void(Member)>;
  using Path = std::vector<AppDestination>;

  const Path& path() const { return path_; }
  void setPath(Path path);
  const std::optional<EditConflict>& conflict() const { return conflict_; }
  void setConflict(std::optional<EditConflict> conflict);
  bool isShowingConflict() const { return conflict_.has_value(); }

  // A page without a profile of its own.
  void push(AppDestination destination);
  void openEditor(const values::Uuid& id);
  void popToRoot();
  // Removes the last page only when it is one of the editor's.
  void closeEditor();

  // Called with each member that changed. Gives an identifier for removeObserver.
  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t id);

 private:
  void notify(Member member);

  Path path_;
  std::optional<EditConflict> conflict_;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextObserver_ = 0;
};

}  // namespace trelk::navigation
