/*
 * Translates between the navigator's typed path and the maps and strings that QML uses. Reading
 * turns each destination into a map, and writing turns the maps back and hands over a path only if
 * all of them are pages. Nothing is cached here: the navigator owns the path and decides what
 * counts as a change, and its observer raises the signals.
 */
#include "ui/navigator_object.h"

#include <array>
#include <string_view>
#include <utility>

namespace trelk::ui {

using navigation::AppDestination;
using Kind = AppDestination::Kind;

namespace {

// Serves both directions, so a name written by toVariant() is read back by fromVariant(). A new
// kind needs an entry here and a larger array size.
constexpr std::array<std::pair<Kind, std::string_view>, 6> kindNames{{
    {Kind::account, "account"},
    {Kind::dataDisclosure, "dataDisclosure"},
    {Kind::profiles, "profiles"},
    {Kind::editProfile, "editProfile"},
    {Kind::newProfile, "newProfile"},
    {Kind::uninstall, "uninstall"},
}};

QString kindName(Kind kind) {
  for (const auto& [k, name] : kindNames) {
    if (k == kind) return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
  }
  return {};
}

std::optional<Kind> kindNamed(const QString& text) {
  for (const auto& [kind, name] : kindNames) {
    if (text == QLatin1StringView(name.data(), static_cast<qsizetype>(name.size()))) return kind;
  }
  return std::nullopt;
}

// A page without a profile of its own, by its kind's name.
std::optional<AppDestination> plainPage(const QString& kind) {
  const auto known = kindNamed(kind);
  if (!known) return std::nullopt;
  // A known name may still give no page: a kind that needs a profile cannot be made from its name
  // alone.
  return AppDestination::plain(*known);
}

}  // namespace

NavigatorObject::NavigatorObject(std::shared_ptr<navigation::Navigator> navigator, QObject* parent)
    : QObject(parent), navigator_(std::move(navigator)) {
  observer_ = navigator_->addObserver([this](navigation::Navigator::Member member) {
    if (member == navigation::Navigator::Member::path) {
      emit pathChanged();
    } else {
      // Any member other than the path is announced as the conflict.
      emit conflictChanged();
    }
  });
}

// The observer captured this object, and others may still share the navigator.
NavigatorObject::~NavigatorObject() { navigator_->removeObserver(observer_); }

QVariantMap NavigatorObject::toVariant(const AppDestination& destination) {
  QVariantMap page{{QStringLiteral("kind"), kindName(destination.kind())}};
  if (destination.profileID()) {
    page.insert(QStringLiteral("profileID"), QString::fromStdString(destination.profileID()->string()));
  }
  return page;
}

std::optional<AppDestination> NavigatorObject::fromVariant(const QVariant& value) {
  const QVariantMap page = value.toMap();
  const QString kind = page.value(QStringLiteral("kind")).toString();
  // Handled before the plain kinds because this page needs its identifier. A value that is no map
  // gives an empty kind, which matches no name below.
  if (kind == u"editProfile") {
    const auto id = values::Uuid::parse(page.value(QStringLiteral("profileID")).toString().toStdString());
    if (!id) return std::nullopt;
    return AppDestination::editProfile(*id);
  }
  return plainPage(kind);
}

QVariantList NavigatorObject::path() const {
  QVariantList list;
  for (const AppDestination& destination : navigator_->path()) list.append(toVariant(destination));
  return list;
}

void NavigatorObject::setPath(const QVariantList& list) {
  navigation::Navigator::Path path;
  for (const QVariant& value : list) {
    auto destination = fromVariant(value);
    // One bad entry drops the whole list, before the navigator has seen any of it.
    if (!destination) return;
    path.push_back(*std::move(destination));
  }
  // No signal is raised here; it comes through the observer if the navigator finds a change.
  navigator_->setPath(std::move(path));
}

void NavigatorObject::push(const QString& kind) {
  if (auto destination = plainPage(kind)) navigator_->push(*std::move(destination));
}

void NavigatorObject::openEditor(const QString& profileID) {
  if (auto id = values::Uuid::parse(profileID.toStdString())) navigator_->openEditor(*id);
}

}  // namespace trelk::ui
