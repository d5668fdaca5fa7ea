// For the editor's tests: the callbacks of a page, recording what the editor hands them; each check
// waits until the test ends it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/future.h"
#include "ui/profile_editor.h"

namespace trelk::ui::testing {

struct RecordedEditorActions {
  explicit RecordedEditorActions(runtime::Executor& main) : main(main) {}

  // With a delete callback only when `deletable`, as for a stored profile.
  ProfileEditorActions actions(bool deletable) {
    ProfileEditorActions a;
    a.save = [this](const ProfileDraft& draft) {
      saves.push_back(draft);
      return saveAnswer;
    };
    a.checkIP = [this](profiles::ProxyConfig proxy) { return check(std::move(proxy)); };
    if (deletable) a.deleteProfile = [this] { ++deletes; };
    a.cancel = [this] { ++cancels; };
    return a;
  }

  runtime::Task<checker::CheckOutcome> check(profiles::ProxyConfig proxy) {
    checked.push_back(std::move(proxy));
    auto [promise, future] = runtime::makePromise<checker::CheckOutcome>(main);
    pending.push_back(std::move(promise));
    auto outcome = co_await std::move(future);
    if (!outcome) co_return std::unexpected(profiles::IPCheckError::cancelled);
    co_return *std::move(outcome);
  }

  runtime::Executor& main;
  std::optional<std::string> saveAnswer;  // what every save gives back
  std::vector<ProfileDraft> saves;
  std::vector<profiles::ProxyConfig> checked;
  std::vector<runtime::Promise<checker::CheckOutcome>> pending;
  int deletes = 0;
  int cancels = 0;
};

}  // namespace trelk::ui::testing
