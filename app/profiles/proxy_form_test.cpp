#include "profiles/proxy_form.h"

#include <gtest/gtest.h>

#include <sstream>

namespace trelk::profiles {
namespace {

// What the editor does when the Address field changes: the text goes into the draft first.
void typeHost(ProxyForm& form, const std::string& text) {
  const std::string old = form.draft.host;
  form.draft.host = text;
  form.hostChanged(old, text);
}

TEST(ProxyForm, NewFormIsEmptyAndSilent) {
  const ProxyForm form;
  EXPECT_EQ(form.draft, (ProxyConfig{ProxyKind::socks5, "", 1080, "", ""}));
  EXPECT_EQ(form.portText, "");
  EXPECT_EQ(form.hostAssignedByPaste(), std::nullopt);
  EXPECT_EQ(form.validationError(), std::nullopt);
  EXPECT_FALSE(form.isValid());
  EXPECT_EQ(form.config().port, -1);
}

TEST(ProxyForm, FormOfAStoredProxyKeepsItAsWritten) {
  const ProxyConfig stored{ProxyKind::https, " h.example ", 8443, "user ", "pw"};
  const ProxyForm form(stored);
  EXPECT_EQ(form.draft, stored);
  EXPECT_EQ(form.portText, "8443");
  EXPECT_EQ(form.config(), (ProxyConfig{ProxyKind::https, "h.example", 8443, "user", "pw"}));
  EXPECT_TRUE(form.isValid());
}

TEST(ProxyForm, ValidationWhileTyping) {
  struct Case {
    std::string host, portText, username, password;
    std::optional<ProxyConfigError> error;
    bool valid;
    std::int64_t port;
  };
  const auto invalidPort = ProxyConfigError::invalidPort;
  const std::vector<Case> cases = {
      {"10.0.0.2", "", "", "", std::nullopt, false, -1},
      {"10.0.0.2", "abc", "", "", invalidPort(-1), false, -1},
      {"10.0.0.2", " 1080\u00A0", "", "", std::nullopt, true, 1080},
      {"10.0.0.2", "\n1080\n", "", "", std::nullopt, true, 1080},
      {"10.0.0.2", "+1080", "", "", std::nullopt, true, 1080},
      {"10.0.0.2", "0", "", "", invalidPort(0), false, 0},
      {"10.0.0.2", "65536", "", "", invalidPort(65536), false, 65536},
      {"10.0.0.2", "99999999999999999999", "", "", invalidPort(-1), false, -1},
      {"10.0.0.2", " \t ", "", "", std::nullopt, false, -1},
      {"10.0.0.2", "\n", "", "", invalidPort(-1), false, -1},  // line breaks are not blanks of the Port field
      {"", "", "", "pw", std::nullopt, false, -1},
      {"", "1080", "user", "", std::nullopt, false, 1080},
      {" ", " ", "\n", "  ", std::nullopt, false, -1},
      {"10.0.0.2", "1080", "", "pw", ProxyConfigError::passwordWithoutUsername(), false, 1080},
      {"10.0.0.2", "1080", "user", "", std::nullopt, true, 1080},
  };
  for (const auto& c : cases) {
    ProxyForm form;
    form.draft.host = c.host;
    form.portText = c.portText;
    form.draft.username = c.username;
    form.draft.password = c.password;
    EXPECT_EQ(form.validationError(), c.error) << form;
    EXPECT_EQ(form.isValid(), c.valid) << form;
    EXPECT_EQ(form.config().port, c.port) << form;
  }
}

TEST(ProxyForm, PasteSpreadsTheFields) {
  ProxyForm form(ProxyConfig{ProxyKind::http, "old.example", 3128, "olduser", "oldpw"});
  typeHost(form, "10.0.0.2:1080");
  EXPECT_EQ(form.draft, (ProxyConfig{ProxyKind::http, "10.0.0.2", 3128, "", ""}));
  EXPECT_EQ(form.portText, "1080");
  EXPECT_EQ(form.hostAssignedByPaste(), "10.0.0.2");

  // The field now shows the pasted host; that change only clears the mark.
  form.hostChanged("10.0.0.2:1080", "10.0.0.2");
  EXPECT_EQ(form.hostAssignedByPaste(), std::nullopt);
  EXPECT_EQ(form.draft.host, "10.0.0.2");
  EXPECT_EQ(form.portText, "1080");
}

TEST(ProxyForm, PasteSetsTheKindOnlyWithAScheme) {
  struct Case {
    std::string pasted;
    ProxyKind kind;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"socks5h://10.0.0.2:1080", ProxyKind::socks5, "10.0.0.2"},
      {"https://10.0.0.2:8443", ProxyKind::https, "10.0.0.2"},
      {"SOCKS5://u:p@10.0.0.2:1080", ProxyKind::socks5, "10.0.0.2"},
      {"u:p@10.0.0.2:1080", ProxyKind::http, "10.0.0.2"},
      {"socks4://10.0.0.2:1080", ProxyKind::http, "socks4://10.0.0.2:1080"},
      {"://10.0.0.2:1080", ProxyKind::http, "://10.0.0.2:1080"},
  };
  for (const auto& c : cases) {
    ProxyForm form;
    form.draft.kind = ProxyKind::http;
    typeHost(form, c.pasted);
    EXPECT_EQ(form.draft.kind, c.kind) << c.pasted;
    EXPECT_EQ(form.draft.host, c.host) << c.pasted;
  }
}

TEST(ProxyForm, RefusedTextChangesNothing) {
  ProxyForm form(ProxyConfig{ProxyKind::socks5, "h.example", 1080, "user", "pw"});
  const ProxyForm before = form;
  typeHost(form, "not a proxy @ all");
  EXPECT_EQ(form.portText, before.portText);
  EXPECT_EQ(form.draft.username, "user");
  EXPECT_EQ(form.draft.password, "pw");
  EXPECT_EQ(form.hostAssignedByPaste(), std::nullopt);
}

TEST(ProxyForm, TypingParsesOnlyWithASchemeOrAnAt) {
  ProxyForm plain;
  std::string typed;
  for (const char c : std::string("10.0.0.2:1080")) {
    typed.push_back(c);
    typeHost(plain, typed);
  }
  EXPECT_EQ(plain.draft.host, "10.0.0.2:1080");  // one character at a time never parses
  EXPECT_EQ(plain.portText, "");

  ProxyForm withScheme;
  typed.clear();
  for (const char c : std::string("socks5://10.0.0.2:")) {
    typed.push_back(c);
    typeHost(withScheme, typed);
  }
  EXPECT_EQ(withScheme.draft.host, "socks5://10.0.0.2:");
  typeHost(withScheme, "socks5://10.0.0.2:1");
  EXPECT_EQ(withScheme.draft.host, "10.0.0.2");
  EXPECT_EQ(withScheme.portText, "1");
}

TEST(ProxyForm, GrowthIsCountedInCharacters) {
  struct Case {
    std::string old, typed;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"a.example:8", "a.example:80", false},
      {"10.0.0.2:", "10.0.0.2:80", true},
      // One character made of two code points and three bytes: still one keystroke.
      {"bcher.example:80", "bu\u0301cher.example:80", false},
      {"cher.example:80", "bu\u0301cher.example:80", true},
  };
  for (const auto& c : cases) {
    ProxyForm form;
    form.draft.host = c.typed;
    form.hostChanged(c.old, c.typed);
    EXPECT_EQ(form.portText == "80", c.parses) << c.typed;
  }
}

TEST(ProxyForm, DiffersIgnoresThePasteMark) {
  const ProxyForm unedited(ProxyConfig{ProxyKind::socks5, "10.0.0.2", 1080, "", ""});
  ProxyForm pasted = unedited;
  typeHost(pasted, "10.0.0.2:1080");
  ASSERT_TRUE(pasted.hostAssignedByPaste());
  EXPECT_FALSE(pasted.differs(unedited));
  EXPECT_NE(pasted, unedited);

  ProxyForm edited = unedited;
  edited.portText = "1081";
  EXPECT_TRUE(edited.differs(unedited));
  edited = unedited;
  edited.draft.password = "x";
  EXPECT_TRUE(edited.differs(unedited));
  edited = unedited;
  edited.draft.port = 1;
  EXPECT_TRUE(edited.differs(unedited));
}

TEST(ProxyForm, PrintingHidesThePassword) {
  ProxyForm form(ProxyConfig{ProxyKind::socks5, "h.example", 1080, "user", "hunter2"});
  std::ostringstream out;
  out << form;
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace trelk::profiles
