/*
 * Checks which changes of the model reach QML as signals, and how many. Signal spies count the
 * notifications while the tests change the model, its stored library or the tunnel, and a
 * hand-driven executor moves the time. The row list is tested alone first, then together with the
 * selection and the failure detail through a fuller model. Tables of steps run in order on the
 * same object, so each step starts from what the one before it left.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "model/trelk_model.h"
#include "runtime/manual_executor.h"
#include "ui/model_object.h"
#include "ui/testing/screen_model.h"

namespace trelk::ui {
namespace {

using namespace std::chrono_literals;

// A model that is only told things: no storage, tunnel service or checker is ever reached.
class ModelObjectTest : public ::testing::Test {
 protected:
  // The order of the members matters: the model is built on the executor, and the object on both.
  // Time stands still until a test advances it.
  runtime::ManualExecutor main;
  std::shared_ptr<model::TrelkModel> model =
      model::TrelkModel::make({main, main.clock(), nullptr, nullptr, nullptr, tunnel::TunnelTimeouts{}});
  ModelObject object{model, main};
};

TEST_F(ModelObjectTest, AMemberNotifiesOnlyWhenTheModelSaysItChanged) {
  QSignalSpy error(&object, &ModelObject::errorMessageChanged);
  QSignalSpy button(&object, &ModelObject::tunnelButtonChanged);
  model->setErrorMessage("The profile could not be saved");
  model->setErrorMessage("The profile could not be saved");
  // Two calls with equal text give one notification, so the count is 1 and not 2.
  EXPECT_EQ(error.count(), 1) << "the same value again is no change";
  EXPECT_EQ(object.errorMessage(), "The profile could not be saved");
  model->setErrorMessage(std::nullopt);
  // Clearing the message is a change like any other and brings the count to 2.
  EXPECT_EQ(error.count(), 2);
  EXPECT_EQ(button.count(), 0) << "the error message is no input of the button";
}

TEST_F(ModelObjectTest, TheTunnelButtonNotifiesOnlyWhenWhatItShowsChanges) {
  QSignalSpy state(&object, &ModelObject::stateChanged);
  QSignalSpy device(&object, &ModelObject::deviceStateChanged);
  QSignalSpy button(&object, &ModelObject::tunnelButtonChanged);
  EXPECT_EQ(object.tunnelTitle(), "Connect");
  EXPECT_FALSE(object.tunnelEnabled());

  // A selection that no profile has: the device state notifies, the button stays as it was.
  model->setSelectedProfileID(values::Uuid::parse("11111111-1111-4111-8111-111111111111"));
  EXPECT_EQ(device.count(), 1);
  EXPECT_EQ(button.count(), 0);

  // The system reports the tunnel up for a configuration of its own.
  const tunnel::TunnelConfiguration running{
      *values::Uuid::parse("22222222-2222-4222-8222-222222222222"),
      profiles::ProxyConfig{profiles::ProxyKind::socks5, "proxy.example.net", 1080, "", ""}.normalized()};
  // The configuration's identifier belongs to no profile of the model, so the button has to follow
  // the reported tunnel state alone.
  model->apply(tunnel::TunnelEvent::system(tunnel::TunnelStatus::on, running));
  EXPECT_EQ(state.count(), 1);
  ASSERT_EQ(button.count(), 1);
  // Only the beginning is compared, because the part in parentheses holds the running time.
  EXPECT_TRUE(object.tunnelTitle().startsWith("Disconnect (")) << object.tunnelTitle().toStdString();
  EXPECT_TRUE(object.tunnelDestructive());
  EXPECT_TRUE(object.tunnelEnabled());

  // While connected, the running time moves the title each second.
  const QString before = object.tunnelTitle();
  main.advanceBy(1s);
  // One second gives one further notification: the first came from the tunnel going up, the second
  // from the title alone.
  EXPECT_EQ(button.count(), 2);
  EXPECT_NE(object.tunnelTitle().toStdString(), before.toStdString());

  model->apply(tunnel::TunnelEvent::system(tunnel::TunnelStatus::off, std::nullopt));
  // Going off notifies too, so the count is taken after it and serves as the base for the quiet
  // seconds that follow.
  const int afterOff = button.count();
  EXPECT_EQ(object.tunnelTitle(), "Connect");
  main.advanceBy(5s);
  EXPECT_EQ(button.count(), afterOff) << "no clock runs while off";
}

using model::testing::homeID;
using model::testing::profile;
using model::testing::proxy;
using model::testing::workID;

// Every change that a list model announces.
class RowChanges {
 public:
  // The spies count from their construction, so changes made to the list earlier are left out.
  explicit RowChanges(QAbstractItemModel* model)
      : changed_(model, &QAbstractItemModel::dataChanged),
        inserted_(model, &QAbstractItemModel::rowsInserted),
        removed_(model, &QAbstractItemModel::rowsRemoved),
        moved_(model, &QAbstractItemModel::rowsMoved),
        reset_(model, &QAbstractItemModel::modelReset) {}
  qsizetype changed() const { return changed_.count(); }
  qsizetype inserted() const { return inserted_.count(); }
  qsizetype removed() const { return removed_.count(); }
  qsizetype moved() const { return moved_.count(); }
  qsizetype reset() const { return reset_.count(); }
  // Adds up signals, not rows: one update that inserts a row and changes another counts as two.
  qsizetype count() const { return changed() + inserted() + removed() + moved() + reset(); }

 private:
  QSignalSpy changed_, inserted_, removed_, moved_, reset_;
};

// Has the same five keys as ModelObject::row() gives for a profile without a proxy.
QVariantMap rowOf(const char* id, const char* name) {
  return {{"profileID", id}, {"name", name}, {"hasProxy", false}, {"headline", ""}, {"description", ""}};
}

QStringList names(const ProfileRows& rows) {
  QStringList list;
  for (int i = 0; i < rows.rowCount(); ++i)
    list.append(rows.data(rows.index(i), ProfileRows::name).toString());
  return list;
}

TEST(ProfileRows, EachUpdateKeepsTheRowsOfTheProfilesThatStay) {
  ProfileRows rows;
  // Watches the list's signals and indexes during every update and aborts the test when they break
  // the rules of Qt's item models.
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  rows.update({rowOf("a", "A"), rowOf("b", "B"), rowOf("c", "C")});
  // The steps build on each other. "A profile moves up" starts from A, Bee, C and takes C to the
  // top, which must be one move and not a removal with an insertion. "All go" starts from three
  // rows and expects three removal signals, one for each row.
  const struct {
    const char* name;
    std::vector<QVariantMap> next;
    QStringList names;
    qsizetype changed, inserted, removed, moved;
  } steps[] = {
      {"nothing changes", {rowOf("a", "A"), rowOf("b", "B"), rowOf("c", "C")}, {"A", "B", "C"}, 0, 0, 0, 0},
      {"a rename", {rowOf("a", "A"), rowOf("b", "Bee"), rowOf("c", "C")}, {"A", "Bee", "C"}, 1, 0, 0, 0},
      {"a profile moves up",
       {rowOf("c", "C"), rowOf("a", "A"), rowOf("b", "Bee")},
       {"C", "A", "Bee"},
       0,
       0,
       0,
       1},
      {"one more in the middle",
       {rowOf("c", "C"), rowOf("d", "D"), rowOf("a", "A"), rowOf("b", "Bee")},
       {"C", "D", "A", "Bee"},
       0,
       1,
       0,
       0},
      {"one goes", {rowOf("c", "C"), rowOf("a", "A"), rowOf("b", "Bee")}, {"C", "A", "Bee"}, 0, 0, 1, 0},
      {"all go", {}, {}, 0, 0, 3, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Made anew for each step, so the expected numbers are those of a single update.
    RowChanges changes(&rows);
    rows.update(step.next);
    EXPECT_EQ(names(rows), step.names);
    EXPECT_EQ(changes.changed(), step.changed);
    EXPECT_EQ(changes.inserted(), step.inserted);
    EXPECT_EQ(changes.removed(), step.removed);
    EXPECT_EQ(changes.moved(), step.moved);
    EXPECT_EQ(changes.reset(), 0) << "rows are never all made anew";
  }
}

// The model, its storage, the VPN backend and the object under test come from ScreenModel; this
// class adds the two profiles.
class ModelObjectLibraryTest : public ::testing::Test, public testing::ScreenModel {
 protected:
  const profiles::Profile home = profile(homeID, "Home", proxy("proxy.example.net"), 1);
  const profiles::Profile work = profile(workID, "Work", proxy("work.example.net"), 2);
};

TEST_F(ModelObjectLibraryTest, RowsAndTheSelectionNotifyOnlyWhenWhatTheyShowChanges) {
  load({home, work}, homeID);
  EXPECT_EQ(object.profiles()->rowCount(), 2);
  EXPECT_EQ(object.selectedProfileID(), QString::fromStdString(homeID.string()));
  // No port is given for the proxy above, so 1080 is the one its helper fills in.
  EXPECT_EQ(object.selectedProfile().value("headline"), "proxy.example.net:1080");
  EXPECT_FALSE(object.selectedProfile().contains("lastCheck"));

  // The counters are made after the first load, so that it does not count.
  RowChanges rows(object.profiles());
  QSignalSpy id(&object, &ModelObject::selectedProfileIDChanged);
  QSignalSpy selected(&object, &ModelObject::selectedProfileChanged);
  auto counts = [&] { return std::vector<qsizetype>{rows.count(), id.count(), selected.count()}; };

  // The expected numbers are running totals, as the spies live through all the steps. Selecting
  // the other profile gives 0, 1, 1; the check that follows adds one to the selected profile alone
  // and gives 0, 1, 2.
  const struct {
    const char* step;
    std::function<void()> change;
    std::vector<qsizetype> after;  // rows, identifier, selected profile
  } steps[] = {
      {"the log cursor moves", [&] { model->setTunnelLogCursor(7); }, {0, 0, 0}},
      {"another profile is selected", [&] { model->selectProfile(workID); }, {0, 1, 1}},
      {"a check is kept on the selected profile",
       [&] {
         // Index 1 is the profile selected in the step before. Its row has no key for the check,
         // so the list stays silent while the selected profile, which carries "lastCheck",
         // notifies.
         profiles::ProxyCheck check;
         check.info.address = "203.0.113.7";
         check.checkedAt = values::Date(100);
         storage->profiles[1].lastCheck = check;
         model->loadLibrary();
       },
       {0, 1, 2}},
      {"the other profile is renamed",
       [&] {
         // Index 0 is not selected now, so its new name changes a row and leaves the selection
         // alone.
         storage->profiles[0].name = "Home office";
         model->loadLibrary();
       },
       {1, 1, 2}},
      {"the library is loaded unchanged", [&] { model->loadLibrary(); }, {1, 1, 2}},
      {"a selection no profile has",
       [&] { model->setSelectedProfileID(values::Uuid::parse("44444444-4444-4444-8444-444444444444")); },
       {1, 2, 3}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    s.change();
    EXPECT_EQ(counts(), s.after);
  }
  // The last step emptied the map, although the identifier is still set.
  EXPECT_TRUE(object.selectedProfile().isEmpty()) << "no profile has the selected identifier";
  EXPECT_EQ(object.profiles()->data(object.profiles()->index(0), ProfileRows::name), "Home office");
}

TEST_F(ModelObjectLibraryTest, TheFailureDetailNotifiesWhenItAppearsAndGoes) {
  load({home}, homeID);
  seed(model::testing::configurationOf(home), vpn::NEVPNStatusDisconnected);
  prepare();
  // Made after the preparation, so the count starts with the failure itself.
  QSignalSpy detail(&object, &ModelObject::failureDetailChanged);
  // Arms one failure for the next start; its third value is the text expected as the detail.
  backend.failNext(vpn::FakeVPNBackend::Operation::start, {"NEVPNErrorDomain", 2, "disabled"});
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  ASSERT_EQ(model->state().kind(), tunnel::TunnelState::Case::failed);
  EXPECT_EQ(object.failureDetail(), "disabled");
  EXPECT_EQ(detail.count(), 1);
  // This tap meets no armed failure, so the model leaves the failed state and the detail is
  // cleared, which is the second notification.
  ASSERT_TRUE(run(model->tunnelButtonTapped()));
  EXPECT_EQ(object.failureDetail(), "");
  EXPECT_EQ(detail.count(), 2);
}

}  // namespace
}  // namespace trelk::ui
