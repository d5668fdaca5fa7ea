#include "ui/profile_editor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/manual_executor.h"
#include "ui/testing/recorded_editor_actions.h"
#include "values/text.h"

namespace trelk::ui {
namespace {

using Member = ProfileEditor::Member;
using profiles::IPCheckError;
using profiles::IPCheckState;
using profiles::Profile;
using profiles::ProxyCheckResult;
using profiles::ProxyConfig;
using profiles::ProxyKind;

Profile stored(std::optional<ProxyConfig> proxy) {
  Profile p;
  p.id = *values::Uuid::parse("11111111-1111-4111-8111-111111111111");
  p.name = "Home";
  p.proxy = std::move(proxy);
  p.revision = 4;
  return p;
}

const ProxyConfig homeProxy{ProxyKind::socks5, "proxy.example.net", 1080, "alice", "s3cret"};

class ProfileEditorTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProfileEditor> open(std::optional<Profile> profile) {
    const bool deletable = profile.has_value();
    return ProfileEditor::make(main, std::move(profile), recorder.actions(deletable));
  }

  runtime::ManualExecutor main;
  testing::RecordedEditorActions recorder{main};
};

TEST_F(ProfileEditorTest, StartsFromTheProfileOrEmpty) {
  auto fresh = open(std::nullopt);
  EXPECT_TRUE(fresh->isNew());
  EXPECT_EQ(fresh->draftName(), "");
  EXPECT_EQ(fresh->form().draft.kind, ProxyKind::socks5);
  EXPECT_EQ(fresh->form().draft.host, "");
  EXPECT_EQ(fresh->form().portText, "");
  EXPECT_FALSE(fresh->canDelete());
  EXPECT_FALSE(fresh->hasUnsavedChanges());
  EXPECT_FALSE(fresh->canSave());
  EXPECT_EQ(fresh->ipCheckState(), IPCheckState::idle());

  auto edit = open(stored(homeProxy));
  EXPECT_FALSE(edit->isNew());
  EXPECT_EQ(edit->draftName(), "Home");
  EXPECT_EQ(edit->form().draft, homeProxy);
  EXPECT_EQ(edit->form().portText, "1080");
  EXPECT_TRUE(edit->canDelete());
  EXPECT_FALSE(edit->hasUnsavedChanges());
  EXPECT_FALSE(edit->canSave()) << "nothing differs from what is stored";
}

// The two tests of the page against each other: dirty compares what was typed, Save what would be stored.
TEST_F(ProfileEditorTest, UnsavedChangesAgainstCanSave) {
  const struct Case {
    const char* what;
    std::optional<ProxyConfig> proxy;  // of the stored profile; a new profile when `isNew`
    bool isNew;
    std::function<void(ProfileEditor&)> edit;
    bool dirty;
    bool canSave;
    std::optional<ProxyConfig> draftProxy;
  } cases[] = {
      {"new, untouched", std::nullopt, true, [](ProfileEditor&) {}, false, false, std::nullopt},
      {"new, a name of spaces only", std::nullopt, true, [](ProfileEditor& e) { e.setDraftName("   "); },
       true, false, std::nullopt},
      {"new, a name and blank proxy fields", std::nullopt, true,
       [](ProfileEditor& e) { e.setDraftName(" Work "); }, true, true, std::nullopt},
      {"new, HTTP chosen without any proxy field", std::nullopt, true,
       [](ProfileEditor& e) {
         e.setDraftName("Work");
         e.setKind(ProxyKind::http);
       },
       true, true, std::nullopt},
      {"new, a host without a port", std::nullopt, true,
       [](ProfileEditor& e) {
         e.setDraftName("Work");
         e.setHost("10.0.0.1");
       },
       true, false, ProxyConfig{ProxyKind::socks5, "10.0.0.1", -1, "", ""}},
      {"new, a valid proxy", std::nullopt, true,
       [](ProfileEditor& e) {
         e.setDraftName("Work");
         e.setHost(" 10.0.0.1 ");
         e.setPortText(" 3128");
       },
       true, true, ProxyConfig{ProxyKind::socks5, "10.0.0.1", 3128, "", ""}},
      {"stored, a trailing space in the name", homeProxy, false,
       [](ProfileEditor& e) { e.setDraftName("Home "); }, true, false, homeProxy},
      {"stored, a leading zero in the port", homeProxy, false,
       [](ProfileEditor& e) { e.setPortText("01080"); }, true, false, homeProxy},
      {"stored, a new name", homeProxy, false, [](ProfileEditor& e) { e.setDraftName("Office"); }, true, true,
       homeProxy},
      {"stored, another port", homeProxy, false, [](ProfileEditor& e) { e.setPortText("1081"); }, true, true,
       ProxyConfig{ProxyKind::socks5, "proxy.example.net", 1081, "alice", "s3cret"}},
      {"stored, all four proxy fields cleared", homeProxy, false,
       [](ProfileEditor& e) {
         e.setHost("");
         e.setPortText("");
         e.setUsername("");
         e.setPassword("");
       },
       true, true, std::nullopt},
      {"stored without a proxy, only the kind changed", std::nullopt, false,
       [](ProfileEditor& e) { e.setKind(ProxyKind::https); }, true, false, std::nullopt},
      {"stored, an edit undone", homeProxy, false,
       [](ProfileEditor& e) {
         e.setUsername("bob");
         e.setUsername("alice");
       },
       false, false, homeProxy},
      {"stored, a password without a login", homeProxy, false, [](ProfileEditor& e) { e.setUsername(""); },
       true, false, ProxyConfig{ProxyKind::socks5, "proxy.example.net", 1080, "", "s3cret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto editor = open(c.isNew ? std::nullopt : std::optional(stored(c.proxy)));
    c.edit(*editor);
    EXPECT_EQ(editor->hasUnsavedChanges(), c.dirty);
    EXPECT_EQ(editor->canSave(), c.canSave);
    const ProfileDraft draft = editor->draft();
    EXPECT_EQ(draft.proxy, c.draftProxy);
    EXPECT_EQ(draft.name, values::text::trimmingWhitespaceAndNewlines(editor->draftName()));
    EXPECT_EQ(draft.snapshot, editor->editingProfile());
  }
}

TEST_F(ProfileEditorTest, APastedAddressFillsTheFormAndTheAddressShowsTheHostAlone) {
  auto editor = open(std::nullopt);
  int formChanges = 0;
  editor->addObserver([&](Member m) { formChanges += m == Member::form; });
  editor->setKind(ProxyKind::http);
  editor->setHost("socks5://bob:pa55@192.0.2.10:1081");
  EXPECT_EQ(editor->form().draft.kind, ProxyKind::socks5);
  EXPECT_EQ(editor->form().draft.host, "192.0.2.10");
  EXPECT_EQ(editor->form().portText, "1081");
  EXPECT_EQ(editor->form().draft.username, "bob");
  EXPECT_EQ(editor->form().draft.password, "pa55");
  EXPECT_EQ(editor->form().hostAssignedByPaste(), std::nullopt)
      << "showing the parsed host is the second change, which only clears the paste's mark";
  EXPECT_EQ(formChanges, 2);

  // Typing on, one character at a time, parses nothing.
  editor->setHost("192.0.2.101");
  EXPECT_EQ(editor->form().draft.host, "192.0.2.101");
  EXPECT_EQ(editor->form().portText, "1081");
  EXPECT_EQ(editor->form().draft.username, "bob");
}

TEST_F(ProfileEditorTest, SaveHandsOnTheDraftAndKeepsItsAnswer) {
  auto editor = open(stored(homeProxy));
  editor->setDraftName("  Office\n");
  recorder.saveAnswer = "The keychain is locked";
  editor->save();
  ASSERT_EQ(recorder.saves.size(), 1u);
  EXPECT_EQ(recorder.saves[0], (ProfileDraft{stored(homeProxy), "Office", homeProxy}));
  EXPECT_EQ(editor->saveError(), "The keychain is locked");

  editor->setPortText("1081");
  EXPECT_EQ(editor->saveError(), "The keychain is locked") << "editing keeps the message";
  recorder.saveAnswer.reset();
  editor->save();
  EXPECT_EQ(editor->saveError(), std::nullopt) << "a successful save clears it";
  EXPECT_EQ(editor->ipCheckState(), IPCheckState::idle());
}

TEST_F(ProfileEditorTest, AnInvalidFormFailsTheCheckAtOnceWithoutCallingTheChecker) {
  auto editor = open(std::nullopt);
  editor->setHost("10.0.0.1");
  editor->setPortText("0");
  editor->setFocusedField(ProfileField::port);
  editor->runCheck();
  EXPECT_EQ(editor->ipCheckState(), IPCheckState::error("Port 0 is outside the range 1\u201365535"));
  EXPECT_EQ(editor->focusedField(), std::nullopt);
  EXPECT_TRUE(recorder.checked.empty());
}

TEST_F(ProfileEditorTest, ACheckShowsItsResultOrItsErrorForTheProxyCheckedAtTheStart) {
  auto editor = open(stored(homeProxy));
  editor->setFocusedField(ProfileField::address);
  editor->setHost(" proxy.example.net ");
  editor->runCheck();
  EXPECT_EQ(editor->ipCheckState(), IPCheckState::checking());
  EXPECT_EQ(editor->focusedField(), std::nullopt);
  main.runUntilIdle();
  ASSERT_EQ(recorder.checked.size(), 1u);
  EXPECT_EQ(recorder.checked[0], homeProxy) << "the validated, normalized configuration";

  // Edits during the check change neither the check nor its outcome.
  editor->setPortText("9");
  profiles::IPInfoResult info;
  info.address = "198.51.100.23";
  recorder.pending[0].resolve(ProxyCheckResult{info, true});
  main.runUntilIdle();
  EXPECT_EQ(editor->ipCheckState(), IPCheckState::success(ProxyCheckResult{info, true}));

  const struct {
    checker::CheckError error;
    std::string message;
  } failures[] = {
      {IPCheckError::allFailed, "All services timed out"},
      {IPCheckError::invalidResponse, "Could not parse the response"},
      {checker::ResolveError{"nowhere.invalid", "no such host"}, "Check failed"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.message);
    editor->runCheck();
    EXPECT_EQ(editor->ipCheckState(), IPCheckState::checking());
    main.runUntilIdle();
    recorder.pending.back().resolve(std::unexpected(f.error));
    main.runUntilIdle();
    EXPECT_EQ(editor->ipCheckState(), IPCheckState::error(f.message));
  }
}

TEST_F(ProfileEditorTest, ACheckEndingAfterThePageWentIsDropped) {
  auto editor = open(stored(homeProxy));
  editor->runCheck();
  main.runUntilIdle();
  std::weak_ptr<ProfileEditor> gone = editor;
  editor.reset();
  EXPECT_TRUE(gone.expired());
  recorder.pending[0].resolve(ProxyCheckResult{});
  main.runUntilIdle();  // must not touch the editor that is gone (the sanitizer would tell)
  EXPECT_EQ(recorder.checked.size(), 1u);
}

TEST_F(ProfileEditorTest, DeleteOnlyThroughTheConfirmation) {
  auto editor = open(stored(homeProxy));
  editor->requestDelete();
  EXPECT_TRUE(editor->confirmingDelete());
  editor->dismissDelete();
  EXPECT_FALSE(editor->confirmingDelete());
  EXPECT_EQ(recorder.deletes, 0);
  editor->requestDelete();
  editor->confirmDelete();
  EXPECT_FALSE(editor->confirmingDelete());
  EXPECT_EQ(recorder.deletes, 1);
  editor->cancel();
  EXPECT_EQ(recorder.cancels, 1);
}

TEST_F(ProfileEditorTest, NotifiesOnlyRealChangesAndTakesTheNewestCallbacks) {
  auto editor = open(stored(homeProxy));
  std::vector<Member> seen;
  editor->addObserver([&](Member m) { seen.push_back(m); });
  editor->setDraftName("Home");
  editor->setPortText("1080");
  editor->setKind(ProxyKind::socks5);
  editor->dismissDelete();
  EXPECT_TRUE(seen.empty());
  editor->setDraftName("Home 2");
  EXPECT_EQ(seen, std::vector<Member>{Member::draftName});

  int newerSaves = 0;
  ProfileEditorActions newer = recorder.actions(false);
  newer.save = [&](const ProfileDraft&) {
    ++newerSaves;
    return std::optional<std::string>();
  };
  editor->setActions(std::move(newer));
  EXPECT_FALSE(editor->canDelete());
  EXPECT_EQ(seen.back(), Member::actions);
  editor->save();
  EXPECT_EQ(newerSaves, 1);
  EXPECT_TRUE(recorder.saves.empty());
  EXPECT_EQ(editor->draftName(), "Home 2") << "the fields keep what was typed";
}

}  // namespace
}  // namespace trelk::ui
