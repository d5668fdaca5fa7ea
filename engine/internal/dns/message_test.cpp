/*
 * Tests the message reader and writer in both directions. Reading is compared with wire bytes
 * spelled out by hand, and writing both with such bytes and with what Parse makes of the result.
 * Tables of broken input hold a fragment of the error expected, so that a case cannot pass by
 * failing for another reason. The small helpers build headers and byte strings whose zero bytes
 * must survive.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

namespace trelk::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes a view with its own length, so zero bytes inside a std::string are carried over.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A header with the given counts of questions, answers, authority and additional records.
std::string header(uint16_t id, uint16_t flags, int qd, int an = 0, int ns = 0, int ar = 0) {
  std::string h;
  // Six 16-bit fields, high byte first, make up the 12 bytes of the header.
  for (int v : {int(id), int(flags), qd, an, ns, ar}) {
    h += static_cast<char>(v >> 8);
    h += static_cast<char>(v & 0xFF);
  }
  return h;
}

// The length is passed because the string would otherwise stop before its zero byte. It is 4 + 8 +
// 4 for the labels with their length bytes, and 1 for the root.
const std::string wwwExampleCom("\3www\7example\3com\0", 17);
const std::string typeAClassIN("\0\1\0\1", 4);

TEST(Parse, AQueryWithAnOptRecord) {
  // The added record is the root name, type 0x29 (41), class 0x04d0 (1232), a TTL of zero, four
  // bytes of data, and in them option 10 with size 0.
  std::string wire = header(0x1234, 0x0100, 1, 0, 0, 1) + wwwExampleCom + typeAClassIN +
                     std::string("\0\0\x29\x04\xd0\0\0\0\0\0\4\0\x0a\0\0", 15);
  auto m = Parse(bytes(wire));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->header.id, 0x1234);
  EXPECT_TRUE(m->header.recursionDesired);
  EXPECT_FALSE(m->header.response);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0], (Question{"www.example.com.", TypeA, ClassIN}));
  ASSERT_EQ(m->additionals.size(), 1u);
  const Resource& opt = m->additionals[0];
  EXPECT_EQ(opt.name, ".");
  EXPECT_EQ(opt.type, TypeOPT);
  EXPECT_EQ(opt.klass, 1232);
  EXPECT_EQ(opt.data, RData(OPT{{Option{10, {}}}}));
}

TEST(Parse, HeaderBits) {
  struct Case {
    uint16_t flags;
    Header want;
  };
  // Sets one field at a time. Comparing whole headers also shows that a bit does not spill into a
  // second field, and building from the expected header shows that the writer uses the same bits.
  for (const Case& c : std::vector<Case>{
           {0x8000, {.response = true}},
           {0x7800, {.opcode = 15}},
           {0x0400, {.authoritative = true}},
           {0x0200, {.truncated = true}},
           {0x0100, {.recursionDesired = true}},
           {0x0080, {.recursionAvailable = true}},
           {0x0020, {.authenticData = true}},
           {0x0010, {.checkingDisabled = true}},
           {0x000F, {.rcode = 15}},
       }) {
    auto m = Parse(bytes(header(0, c.flags, 0)));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->header, c.want) << std::hex << c.flags;
    Message back;
    back.header = c.want;
    EXPECT_EQ(Build(back).value(), bytes(header(0, c.flags, 0))) << std::hex << c.flags;
  }
}

TEST(Parse, FollowsBackwardPointers) {
  // Question www.example.com, then an answer named by a pointer to "example.com" (offset 16), and
  // another whose name is a label and a pointer to a pointer.
  std::string wire = header(1, 0x8180, 1, 2) + wwwExampleCom + typeAClassIN;
  // Offset 16 is the 12 bytes of header and the four of "\3www", so the pointer lands on the
  // length byte of "example".
  wire += std::string("\xc0\x10\0\1\0\1\0\0\0\5\0\4\x0a\0\0\1", 16);
  size_t second = wire.size();
  // The label "abc" is read in place at 49 and the pointer at 53 leads away to 16. Reading has to
  // go on at 55, behind the pointer, for the type and address to come out right.
  wire += std::string("\3abc\xc0\x10\0\1\0\1\0\0\0\5\0\4\x0a\0\0\2", 20);
  wire += std::string("\xc0", 1) + static_cast<char>(second);  // trailing bytes are ignored
  auto m = Parse(bytes(wire));
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name, "example.com.");
  EXPECT_EQ(m->answers[0].data, RData(asio::ip::make_address_v4("10.0.0.1")));
  EXPECT_EQ(m->answers[1].name, "abc.example.com.");
}

TEST(Parse, RefusesBrokenMessages) {
  std::string q = header(1, 0, 1) + wwwExampleCom + typeAClassIN;
  // One answer and no question, so the record under test starts at offset 12.
  std::string a1 = header(1, 0x8000, 0, 1);
  std::string label63 = "\x3f" + std::string(63, 'x');
  // Four names of a label of 63 bytes, each later one pointing at the one before: the last one is
  // 257 bytes long.
  std::string longChain = header(1, 0, 4) + label63 + std::string(1, '\0') + typeAClassIN;
  // The first name and its question take 64 + 1 + 4 = 69 bytes from offset 12, so the second
  // starts at 81. That one has a two-byte pointer in place of the root byte and takes 70, so the
  // third starts at 151.
  for (size_t before : {12, 81, 151})
    longChain += label63 + "\xc0" + static_cast<char>(before) + typeAClassIN;
  struct Case {
    std::string name, wire, error;
  };
  // A pointer beyond the end of the message is reported as not pointing back, because that test
  // comes first and covers it. The case of the compressed service target replaces bytes 4 to 7 of
  // `q`, the first two counts, so that one answer follows the question.
  for (const Case& c : std::vector<Case>{
           {"short header", header(1, 0, 0).substr(0, 11), "shorter than a header"},
           {"missing question", header(1, 0, 2) + wwwExampleCom + typeAClassIN, "past the end"},
           {"question without class", header(1, 0, 1) + wwwExampleCom + std::string("\0\1", 2),
            "ends inside"},
           {"label past end", header(1, 0, 1) + "\x05" + "ab", "past the end"},
           {"name without end", header(1, 0, 1) + "\x02" + "ab", "past the end"},
           {"reserved label type", header(1, 0, 1) + "\x41" + typeAClassIN, "reserved type"},
           {"reserved label type 0x80", header(1, 0, 1) + "\x81" + typeAClassIN, "reserved type"},
           {"pointer to itself", header(1, 0, 1) + "\xc0\x0c" + typeAClassIN, "does not point back"},
           {"pointer forward", header(1, 0, 1) + "\xc0\x0e\0\0" + typeAClassIN, "does not point back"},
           {"pointer into its own name", header(1, 0, 1) + "\1a\xc0\x0c" + typeAClassIN,
            "does not point back"},
           {"pointer past end", header(1, 0, 1) + "\xc0\xff" + typeAClassIN, "does not point back"},
           {"pointer cut short", header(1, 0, 1) + "\xc0", "past the end"},
           {"pointers in a cycle", header(1, 0, 2) + "\xc0\x10" + typeAClassIN + "\xc0\x0c" + typeAClassIN,
            "does not point back"},
           {"name over 255 bytes",
            header(1, 0, 1) +
                [] {
                  std::string n;
                  // 128 labels of two bytes and the root byte make 257. With 127 labels the name
                  // would be 255 bytes long and allowed.
                  for (int i = 0; i < 128; ++i) n += "\1a";
                  return n + '\0';
                }() +
                typeAClassIN,
            "longer than 255"},
           {"name over 255 bytes through pointers", longChain, "longer than 255"},
           {"record header cut", a1 + std::string("\0\0\1\0\1\0\0", 7), "ends inside"},
           {"data past end", a1 + std::string("\0\0\1\0\1\0\0\0\5\0\4\1\2", 13), "past the end"},
           {"A of 5 bytes", a1 + std::string("\0\0\1\0\1\0\0\0\5\0\5\1\2\3\4\5", 16), "not 4 bytes"},
           {"AAAA of 4 bytes", a1 + std::string("\0\0\x1c\0\1\0\0\0\5\0\4\1\2\3\4", 15), "not 16 bytes"},
           {"service record cut", a1 + std::string("\0\0\x41\0\1\0\0\0\5\0\2\0\1", 13), "too short"},
           {"service target compressed",
            q.substr(0, 4) + std::string("\0\1\0\1", 4) + q.substr(8) +
                std::string("\xc0\x0c\0\x41\0\1\0\0\0\5\0\4\0\1\xc0\x0c", 16),
            "not compressed"},
           {"service target past data", a1 + std::string("\0\0\x41\0\1\0\0\0\5\0\4\0\1\3ab", 16),
            "past the end"},
           {"service parameter past record",
            a1 + std::string("\0\0\x41\0\1\0\0\0\5\0\x09\0\1\0\0\1\0\3\2h", 20), "past its record"},
           {"service parameters out of order",
            a1 + std::string("\0\0\x41\0\1\0\0\0\5\0\x0b\0\1\0\0\3\0\0\0\1\0\0", 22), "increasing key order"},
           {"repeated service parameter",
            a1 + std::string("\0\0\x41\0\1\0\0\0\5\0\x0b\0\1\0\0\1\0\0\0\1\0\0", 22), "increasing key order"},
           {"option past record", a1 + std::string("\0\0\x29\x10\0\0\0\0\0\0\x06\0\x0a\0\x08\1\2", 17),
            "past its record"},
           {"option header cut", a1 + std::string("\0\0\x29\x10\0\0\0\0\0\0\x02\0\x0a", 13),
            "past its record"},
       }) {
    auto m = Parse(bytes(c.wire));
    // Stops the test here, since reading the error of a successful result below would not be
    // valid.
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().Message().find(c.error), std::string::npos) << c.name << ": " << m.error().Message();
  }
}

TEST(Parse, LabelBytesThatAreNotPlainStayEscaped) {
  struct Case {
    std::string label, text;
  };
  // The edges of the plain range are covered from both sides: "!" and "~" stay as they are, while
  // a space and 0x7f are escaped. The numbers are decimal, so a carriage return and line feed read
  // \013\010.
  for (const Case& c : std::vector<Case>{
           {"Host", "Host.test."},
           {"a.b", "a\\.b.test."},
           {"a b", "a\\032b.test."},
           {"x\r\nHost: evil", "x\\013\\010Host:\\032evil.test."},
           {std::string("nul\0", 4), "nul\\000.test."},
           {"back\\slash", "back\\\\slash.test."},
           {"\x7f\xff", "\\127\\255.test."},
           {"-_~!\"", "-_~!\".test."},
       }) {
    // The label's length byte is taken from the string's size, which counts the zero byte in the
    // "nul" case.
    std::string wire =
        header(1, 0, 1) + static_cast<char>(c.label.size()) + c.label + "\4test" + '\0' + typeAClassIN;
    auto m = Parse(bytes(wire));
    ASSERT_TRUE(m) << c.text << ": " << m.error().Message();
    EXPECT_EQ(m->questions[0].name, c.text);
    // The text form writes back to the same labels.
    EXPECT_EQ(Build(*m).value(), bytes(wire)) << c.text;
  }
}

TEST(Parse, ADotInsideALabelIsNotALabelBoundary) {
  // Both names take five bytes on the wire. Without the escape both would read "a.b.", and the two
  // could not be told apart.
  auto one = Parse(bytes(header(1, 0, 1) + std::string("\3a.b\0", 5) + typeAClassIN)).value();
  auto two = Parse(bytes(header(1, 0, 1) + std::string("\1a\1b\0", 5) + typeAClassIN)).value();
  EXPECT_EQ(two.questions[0].name, "a.b.");
  EXPECT_NE(one.questions[0].name, two.questions[0].name);
}

TEST(ParseQuestions, StopsAtItsLimit) {
  // The header promises two questions and an answer, but only one stray byte follows the first
  // question. 0x7f has a reserved label type, so any read past the limit fails, as the two calls
  // without a limit show.
  std::string wire = header(7, 0x0100, 2, 1) + wwwExampleCom + typeAClassIN + "\x7f";
  auto m = ParseQuestions(bytes(wire), 1);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->questions.size(), 1u);
  EXPECT_TRUE(m->answers.empty());
  EXPECT_FALSE(ParseQuestions(bytes(wire)));
  EXPECT_FALSE(Parse(bytes(wire)));
}

TEST(NameToWire, TextFormsOfNames) {
  struct Case {
    std::string text;
    std::string wire;  // empty: refused
  };
  std::string label63(63, 'x');
  // 3 * 63 + 3 dots + 61 makes 253 characters. On the wire that is 3 * 64 + 62 + 1 = 255 bytes,
  // the longest allowed, so the same name with one more "x" is refused.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'x');
  for (const Case& c : std::vector<Case>{
           {"", std::string(1, '\0')},
           {".", std::string(1, '\0')},
           {"host.test", std::string("\4host\4test\0", 11)},
           {"host.test.", std::string("\4host\4test\0", 11)},
           {"a\\.b", std::string("\3a.b\0", 5)},
           {"a\\032b", std::string("\3a b\0", 5)},
           {"\\000", std::string("\1\0\0", 3)},
           {"a\\\\b", std::string("\3a\\b\0", 5)},
           {"\\x", std::string("\1x\0", 3)},
           {label63, "\x3f" + label63 + std::string(1, '\0')},
           {name253,
            [&] {
              std::string w;
              for (int i = 0; i < 3; ++i) w += "\x3f" + label63;
              return w + "\x3d" + std::string(61, 'x') + std::string(1, '\0');
            }()},
           {name253 + "x", ""},
           {label63 + "x", ""},
           {"a..b", ""},
           {".a", ""},
           {"..", ""},
           {"a\\", ""},
           {"a\\25", ""},
           {"a\\25x", ""},
           {"a\\256", ""},
       }) {
    auto w = NameToWire(c.text);
    // An empty string can stand for refusal because even the root has a wire form of one byte.
    if (c.wire.empty()) {
      EXPECT_FALSE(w) << c.text;
    } else {
      ASSERT_TRUE(w) << c.text << ": " << w.error().Message();
      EXPECT_EQ(*w, c.wire) << c.text;
    }
  }
}

// Holds at least one record for each alternative of RData, and mixed-case names, so that a round
// trip shows both the data and the spelling of names come back unchanged.
Message everyKind() {
  Message m;
  m.header = {.id = 0xbeef, .response = true, .recursionDesired = true, .recursionAvailable = true};
  m.questions = {{"Host.Test.", TypeHTTPS, ClassIN}};
  m.answers = {
      {"Host.Test.", TypeA, ClassIN, 5, asio::ip::make_address_v4("198.19.0.1")},
      {"Host.Test.", TypeAAAA, ClassIN, 5, asio::ip::make_address_v6("fd12:3456:789b::1")},
      {"Host.Test.", TypeHTTPS, ClassIN, 5, SVCB{1, ".", {{1, {2, 'h', '3', 2, 'h', '2'}}, {3, {1, 0xbb}}}}},
      {"Host.Test.", TypeSVCB, ClassIN, 5, SVCB{0, "alt.host.test.", {}}},
  };
  m.authorities = {{"test.", 6, ClassIN, 60, Raw{{1, 2, 3}}}};
  m.additionals = {{".", TypeOPT, 1232, 0, OPT{{{10, {1, 2, 3, 4, 5, 6, 7, 8}}}}}};
  return m;
}

TEST(Build, RoundTripsWithAndWithoutCompression) {
  Message m = everyKind();
  auto plain = Build(m, false);
  auto packed = Build(m, true);
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_TRUE(packed) << packed.error().Message();
  // "Host.Test." occurs five times, once in the question and four times as an owner, so pointers
  // must save space.
  EXPECT_LT(packed->size(), plain->size());
  EXPECT_EQ(Parse(*plain).value(), m);
  EXPECT_EQ(Parse(*packed).value(), m);
}

TEST(Build, CompressesRepeatedNamesToTheQuestion) {
  Message m;
  m.header = {.id = 9, .response = true};
  m.questions = {{"a.test.", TypeA, ClassIN}};
  m.answers = {{"a.test.", TypeA, ClassIN, 5, asio::ip::make_address_v4("198.19.0.1")},
               {"b.a.test.", TypeA, ClassIN, 5, asio::ip::make_address_v4("198.19.0.2")},
               // Compression keeps case: another spelling is written out.
               {"A.test.", TypeA, ClassIN, 5, asio::ip::make_address_v4("198.19.0.3")}};
  // The question puts "a.test." at 12 and so "test." at 14. The first answer's name is just a
  // pointer to 12, the second is "b" and that pointer. The third shares only "test." with the
  // question, so it writes "A" and points to 14.
  std::string want = header(9, 0x8000, 1, 3) + std::string("\1a\4test\0", 8) + typeAClassIN +
                     std::string("\xc0\x0c\0\1\0\1\0\0\0\5\0\4\xc6\x13\0\1", 16) +
                     std::string("\1b\xc0\x0c\0\1\0\1\0\0\0\5\0\4\xc6\x13\0\2", 18) +
                     std::string("\1A\xc0\x0e\0\1\0\1\0\0\0\5\0\4\xc6\x13\0\3", 18);
  EXPECT_EQ(Build(m).value(), bytes(want));
}

TEST(Build, RefusesWhatItCannotWrite) {
  struct Case {
    std::string name;
    Message m;
  };
  // Puts the record alone in a message, so a refusal can come from nothing else.
  auto with = [](Resource r) {
    Message m;
    m.answers = {std::move(r)};
    return m;
  };
  // The first four cases pair a type with data held as another type. Type 16 has no case of its
  // own in the writer and carries Raw, so the size cases get past the type check and fail on
  // length.
  std::vector<Case> cases = {
      {"A with IPv6 data", with({"a.", TypeA, ClassIN, 5, asio::ip::make_address_v6("::1")})},
      {"AAAA with IPv4 data", with({"a.", TypeAAAA, ClassIN, 5, asio::ip::make_address_v4("10.0.0.1")})},
      {"OPT with service data", with({".", TypeOPT, 512, 0, SVCB{}})},
      {"service record with OPT data", with({"a.", TypeHTTPS, ClassIN, 5, OPT{}})},
      {"bad owner name", with({"a..b", TypeA, ClassIN, 5, asio::ip::make_address_v4("10.0.0.1")})},
      {"bad service target", with({"a.", TypeHTTPS, ClassIN, 5, SVCB{1, "x..", {}}})},
      {"data over 65535 bytes", with({"a.", 16, ClassIN, 5, Raw{Bytes(65536)}})},
      {"message over 65535 bytes",
       [] {
         Message m;
         // Each record fits its own 65535-byte limit, but three times 30000 bytes do not fit the
         // message, which shows that the total is checked separately.
         for (int i = 0; i < 3; ++i) m.answers.push_back({"a.", 16, ClassIN, 5, Raw{Bytes(30000)}});
         return m;
       }()},
      {"bad question name",
       [] {
         Message m;
         // The text is the letter "a" and a single backslash with nothing after it to escape.
         m.questions = {{"a\\", TypeA, ClassIN}};
         return m;
       }()},
  };
  for (const Case& c : cases) EXPECT_FALSE(Build(c.m)) << c.name;
}

}  // namespace
}  // namespace trelk::dns
