// Moves the calling thread into a named network namespace (one that `ip netns add` made).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace trelk::tunsetup {

// True when the thread moved, false when it was already inside. A name that could walk out of
// /run/netns is refused.
std::expected<bool, std::string> EnterNetworkNamespace(const std::string& name);

// Where `ip netns exec` finds the namespace's own resolver file.
std::filesystem::path NamespaceResolverFile(const std::string& name);

}  // namespace trelk::tunsetup
