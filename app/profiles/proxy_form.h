#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "profiles/proxy_config.h"

namespace trelk::profiles {

// The state behind the editor's proxy fields. The kind picker, Address, Login and Password fields bind
// to the draft's kind, host, username and password, the Port field to portText. A whole proxy address
// typed or pasted into the Address field is spread over the fields.
class ProxyForm {
 public:
  // From the edited profile's proxy, unchanged; without one, an empty SOCKS5 form with an empty Port field.
  explicit ProxyForm(const std::optional<ProxyConfig>& config = std::nullopt);

  ProxyConfig draft;  // its port is only the initial one; the Port field's text is portText
  std::string portText;

  // The host text the last successful paste wrote into the Address field.
  const std::optional<std::string>& hostAssignedByPaste() const { return hostAssignedByPaste_; }

  // The proxy to save and check: the draft with the Port field's number (-1 when unreadable), normalized.
  ProxyConfig config() const;
  bool isValid() const;
  // The message to show while typing, if any: none for an untouched form or a missing host, an invalid
  // port only once the Port field holds something.
  std::optional<ProxyConfigError> validationError() const;

  // Called on every change of the Address field, after the new text is in the draft's host.
  void hostChanged(std::string_view oldText, std::string_view newText);
  // Unsaved changes against the form of the unedited profile; the paste mark does not count.
  bool differs(const ProxyForm& unedited) const;

  friend bool operator==(const ProxyForm&, const ProxyForm&) = default;

 private:
  std::optional<std::string> hostAssignedByPaste_;
};

// The redacted draft and the port text; never the password.
std::ostream& operator<<(std::ostream& out, const ProxyForm& form);

}  // namespace trelk::profiles
