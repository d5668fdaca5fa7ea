/*
 * Passes QML's calls on to the plain root view and turns the root view's observers into property
 * signals. Identifiers arrive as text and phases as numbers, and what does not parse or fit is
 * dropped before it reaches view_. In the other direction, content, selection and profile
 * identifiers are compared with cached values, and a signal goes out only on a difference.
 */
#include "ui/root_view_object.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

namespace trelk::ui {

using ViewContent = RootView::Content;

// content() and setScenePhase cast between the paired enums by number, so a reordering on one side
// must fail to build instead of showing another content.
static_assert(RootViewObject::Uninstall == static_cast<int>(ViewContent::uninstall));
static_assert(RootViewObject::Onboarding == static_cast<int>(ViewContent::onboarding));
static_assert(RootViewObject::TunnelHelper == static_cast<int>(ViewContent::tunnelHelper));
static_assert(RootViewObject::Main == static_cast<int>(ViewContent::main));
static_assert(RootViewObject::Active == static_cast<int>(ScenePhase::active));
static_assert(RootViewObject::Inactive == static_cast<int>(ScenePhase::inactive));
static_assert(RootViewObject::Background == static_cast<int>(ScenePhase::background));

namespace {

std::optional<values::Uuid> uuid(const QString& text) { return values::Uuid::parse(text.toStdString()); }

}  // namespace

RootViewObject::RootViewObject(RootView::Services services, std::function<void()> quit,
                               UpdatesObject* updates, QObject* parent)
    : QObject(parent),
      view_(std::move(services)),
      quit_(std::move(quit)),
      updates_(updates),
      model_(view_.model(), view_.executor()),
      navigator_(view_.navigator()),
      activation_(view_.activation()),
      uninstaller_(view_.uninstaller()),
      content_(view_.content()) {
  // The observer also runs when the content stays the same, for example when the activation
  // changes while onboarding takes precedence, hence the comparison with the last content.
  contentObserver_ = view_.addContentObserver([this] {
    const RootView::Content now = view_.content();
    if (now == content_) return;
    content_ = now;
    emit contentChanged();
  });
  // The marked selection depends on the device state and on the library holding that profile, so
  // either signal derives again; the direct call fills in what was there before the connections.
  connect(&model_, &ModelObject::libraryChanged, this, &RootViewObject::deriveLibrary);
  connect(&model_, &ModelObject::deviceStateChanged, this, &RootViewObject::deriveLibrary);
  deriveLibrary();
}

RootViewObject::~RootViewObject() { view_.removeContentObserver(contentObserver_); }

QQuickItem* RootViewObject::createItem(QQmlEngine& engine) {
  QQmlComponent component(&engine);
  component.setData("import TrelkUi\nRootView {}\n", QUrl());
  QObject* made =
      component.createWithInitialProperties({{QStringLiteral("view"), QVariant::fromValue(this)}});
  auto* item = qobject_cast<QQuickItem*>(made);
  if (item == nullptr) {
    qWarning().noquote() << component.errorString();
    delete made;
  }
  return item;
}

void RootViewObject::setScenePhase(int phase) {
  // Only 0 to 2 name a phase; 3 or -1 from QML is dropped before the cast.
  if (phase < Active || phase > Background) return;
  view_.setScenePhase(static_cast<ScenePhase>(phase));
}

void RootViewObject::selectProfile(const QString& profileID) {
  if (auto id = uuid(profileID)) view_.selectProfile(*id);
}

void RootViewObject::selectFromList(const QString& profileID) {
  if (auto id = uuid(profileID)) view_.selectFromList(*id);
}

ProfileEditorObject* RootViewObject::editorFor(const QVariant& destination, QObject* page) {
  const auto parsed = NavigatorObject::fromVariant(destination);
  if (!parsed || !parsed->isEditor()) return nullptr;
  std::optional<profiles::Profile> editing;
  if (const auto& id = parsed->profileID()) {
    const profiles::Profile* found = view_.editedProfile(*id);
    if (found == nullptr) return nullptr;
    // Copied, because the pointer leads into the library, which a reload may replace while the
    // editor is open.
    editing = *found;
  }
  auto editor =
      ProfileEditor::make(view_.executor(), std::move(editing), view_.editorActions(parsed->profileID()));
  auto* object = new ProfileEditorObject(std::move(editor), page);
  // Without this, the engine may hand an object returned from an invokable to its garbage
  // collector; here the page decides its lifetime.
  QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
  return object;
}

void RootViewObject::quit() {
  if (quit_) quit_();
}

void RootViewObject::deriveLibrary() {
  const auto selected = view_.listedSelection();
  QString selection = selected ? QString::fromStdString(selected->string()) : QString();
  if (selection != listedSelection_) {
    listedSelection_ = std::move(selection);
    emit listedSelectionChanged();
  }
  QStringList ids;
  for (const profiles::Profile& profile : view_.model()->library().profiles) {
    ids.append(QString::fromStdString(profile.id.string()));
  }
  if (ids != profileIDs_) {
    profileIDs_ = std::move(ids);
    emit profileIDsChanged();
  }
}

}  // namespace trelk::ui
