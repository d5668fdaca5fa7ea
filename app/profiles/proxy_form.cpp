#include "profiles/proxy_form.h"

#include "profiles/parsed_proxy.h"
#include "values/text.h"

namespace trelk::profiles {
namespace {

namespace text = values::text;

// The Port field of a new form starts empty; the draft's port then only keeps a usual default.
constexpr std::int64_t newFormPort = 1080;

}  // namespace

ProxyForm::ProxyForm(const std::optional<ProxyConfig>& config)
    : draft(config.value_or(ProxyConfig{
          .kind = ProxyKind::socks5, .host = {}, .port = newFormPort, .username = {}, .password = {}})),
      portText(config ? std::to_string(config->port) : std::string()) {}

ProxyConfig ProxyForm::config() const {
  ProxyConfig config = draft;
  config.port = parseDecimalInteger(text::trimmingWhitespaceAndNewlines(portText)).value_or(-1);
  return config.normalized();
}

bool ProxyForm::isValid() const { return config().validated().has_value(); }

std::optional<ProxyConfigError> ProxyForm::validationError() const {
  if (text::isBlank(draft.host) && text::isBlank(portText) && text::isBlank(draft.username) &&
      text::isBlank(draft.password)) {
    return std::nullopt;
  }
  const auto result = config().validated();
  if (result) return std::nullopt;
  switch (result.error().reason()) {
    case ProxyConfigError::Reason::emptyHost:
      return std::nullopt;
    case ProxyConfigError::Reason::invalidPort:
      if (text::trimmingWhitespace(portText).empty()) return std::nullopt;
      return result.error();
    case ProxyConfigError::Reason::passwordWithoutUsername:
      return result.error();
  }
  return std::nullopt;
}

void ProxyForm::hostChanged(std::string_view oldText, std::string_view newText) {
  if (hostAssignedByPaste_ == newText) {
    // The change our own paste made.
    hostAssignedByPaste_.reset();
    return;
  }
  hostAssignedByPaste_.reset();
  const bool looksLikeAddress = newText.find("://") != std::string_view::npos ||
                                newText.find('@') != std::string_view::npos ||
                                text::characterCount(newText) > text::characterCount(oldText) + 1;
  if (!looksLikeAddress) return;
  auto parsed = ParsedProxy::parse(newText);
  if (!parsed) return;
  hostAssignedByPaste_ = parsed->host;
  if (parsed->kind) draft.kind = *parsed->kind;
  draft.host = std::move(parsed->host);
  portText = std::to_string(parsed->port);
  draft.username = std::move(parsed->username);
  draft.password = std::move(parsed->password);
}

bool ProxyForm::differs(const ProxyForm& unedited) const {
  return draft != unedited.draft || portText != unedited.portText;
}

std::ostream& operator<<(std::ostream& out, const ProxyForm& form) {
  return out << "ProxyForm(" << form.draft << ", port text \"" << form.portText << "\")";
}

}  // namespace trelk::profiles
