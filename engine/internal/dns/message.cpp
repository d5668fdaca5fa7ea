/*
 * Turns DNS messages from wire bytes into Message values and back. Reading moves a bounds-checked
 * cursor through the header, the questions and the three record sections, and stops at the first
 * error. Writing appends to one buffer and remembers where name suffixes begin, so that later
 * names can point to them. Names pass between the two sides in text form: the reader escapes
 * special bytes and NameToWire undoes the escapes. Errors travel as return values, and a read that
 * takes .value() directly relies on a length check made before it.
 */
#include "dns/message.h"

#include <unordered_map>

namespace trelk::dns {
namespace {

// An unexpected value converts to a Result of whatever type the caller returns, so one error can
// pass up through functions with different results.
std::unexpected<flow::Error> fail(std::string text) { return std::unexpected(flow::Error(std::move(text))); }
std::unexpected<flow::Error> fail(const flow::Error& e) { return std::unexpected(e); }

// A cursor over one message. Every read checks that the bytes are there.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> wire) : wire_(wire) {}

  size_t pos() const { return pos_; }
  // The subtraction cannot wrap, because pos_ is moved only after a check that the bytes exist and
  // so stays within wire_.
  size_t left() const { return wire_.size() - pos_; }

  Result<uint16_t> u16(const char* what) {
    if (left() < 2) return fail(std::string("the message ends inside ") + what);
    uint16_t v = static_cast<uint16_t>(wire_[pos_] << 8 | wire_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32(const char* what) {
    auto hi = u16(what);
    if (!hi) return fail(hi.error());
    auto lo = u16(what);
    if (!lo) return fail(lo.error());
    return uint32_t{*hi} << 16 | *lo;
  }

  // Reads a name at the cursor, following compression pointers when allowed; `end` bounds the
  // labels read in place (the end of a record's data for names inside it).
  Result<std::string> name(size_t end, bool pointers) {
    std::string text;
    size_t at = pos_;
    // SIZE_MAX means not settled yet. The first pointer sets it to the byte after that pointer, or
    // the root byte does if there was none; later jumps leave it alone.
    size_t resume = SIZE_MAX;  // where the cursor goes once the name is read
    // Following a pointer lowers this to the pointer's target, so targets strictly decrease and
    // the loop must end. A name that starts at 12 and holds a pointer to 12 is refused.
    size_t before = pos_;      // a pointer must point before this offset
    // The length the name would have without compression, so labels reached through pointers count
    // towards the limit too.
    size_t wire = 0;
    for (;;) {
      if (at >= end) return fail("a name runs past the end of its data");
      uint8_t b = wire_[at];
      if (b == 0) {
        if (++wire > maxNameWire) return fail("a name is longer than 255 bytes");
        if (resume == SIZE_MAX) resume = at + 1;
        break;
      }
      switch (b & 0xC0) {
        case 0x00: {
          if (at + 1 + b > end) return fail("a label runs past the end of its data");
          wire += 1 + b;
          // One byte is held back for the root: 254 bytes of labels pass, 255 do not.
          if (wire + 1 > maxNameWire) return fail("a name is longer than 255 bytes");
          appendLabel(text, wire_.subspan(at + 1, b));
          at += 1 + b;
          break;
        }
        case 0xC0: {
          if (!pointers) return fail("a compression pointer where names are not compressed");
          if (at + 2 > end) return fail("a compression pointer runs past the end of its data");
          // The offset is the low 14 bits of the two bytes, so 0xc0 0x10 means offset 16.
          size_t target = (b & 0x3F) << 8 | wire_[at + 1];
          if (target >= before) return fail("a compression pointer does not point back");
          if (resume == SIZE_MAX) resume = at + 2;
          before = target;
          at = target;
          // Labels reached through a pointer lie anywhere in the message.
          end = wire_.size();
          break;
        }
        default:
          return fail("a label of a reserved type");
      }
    }
    // The cursor goes to the end of the bytes the name takes in place, not to where its last label
    // was found. On an error it has not moved.
    pos_ = resume;
    if (text.empty()) text = ".";
    return text;
  }

  // Fills `counts` in wire order: questions, answers, authorities, additionals. The 12 bytes are
  // checked at once, which is why the six reads that follow cannot fail.
  Result<Header> header(uint16_t counts[4]) {
    if (left() < 12) return fail("the message is shorter than a header");
    auto id = u16("the header");
    uint16_t flags = u16("the header").value();
    Header h;
    h.id = *id;
    h.response = flags & 0x8000;
    h.opcode = (flags >> 11) & 0xF;
    h.authoritative = flags & 0x0400;
    h.truncated = flags & 0x0200;
    h.recursionDesired = flags & 0x0100;
    h.recursionAvailable = flags & 0x0080;
    h.authenticData = flags & 0x0020;
    h.checkingDisabled = flags & 0x0010;
    h.rcode = flags & 0xF;
    for (int i = 0; i < 4; ++i) counts[i] = u16("the header").value();
    return h;
  }

  Result<Question> question() {
    Question q;
    auto n = name(wire_.size(), true);
    if (!n) return fail(n.error());
    q.name = std::move(*n);
    auto type = u16("a question");
    if (!type) return fail(type.error());
    auto klass = u16("a question");
    if (!klass) return fail(klass.error());
    q.type = *type;
    q.klass = *klass;
    return q;
  }

  Result<Resource> resource() {
    Resource r;
    auto n = name(wire_.size(), true);
    if (!n) return fail(n.error());
    r.name = std::move(*n);
    auto type = u16("a record");
    if (!type) return fail(type.error());
    auto klass = u16("a record");
    if (!klass) return fail(klass.error());
    auto ttl = u32("a record");
    if (!ttl) return fail(ttl.error());
    auto length = u16("a record");
    if (!length) return fail(length.error());
    // This has to come before `end` is computed, since rdata copies up to `end` on the strength of
    // it.
    if (left() < *length) return fail("a record's data runs past the end of the message");
    r.type = *type;
    r.klass = *klass;
    r.ttl = *ttl;
    size_t end = pos_ + *length;
    auto data = rdata(r.type, end);
    if (!data) return fail(data.error());
    // Whichever branch of rdata ran, the cursor must stand exactly at `end`, or the next record
    // would be read from the wrong offset.
    if (pos_ != end) return fail("a record's data is longer than its content");
    r.data = std::move(*data);
    return r;
  }

 private:
  // Appends one label and its closing dot. Dots inside the label are escaped, so a bare dot in the
  // text marks a label's end. A space (32) becomes \032: three digits even for small values, as
  // NameToWire expects.
  static void appendLabel(std::string& text, std::span<const uint8_t> label) {
    for (uint8_t c : label) {
      if (c == '.' || c == '\\') {
        text += '\\';
        text += static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7E) {
        text += '\\';
        text += static_cast<char>('0' + c / 100);
        text += static_cast<char>('0' + c / 10 % 10);
        text += static_cast<char>('0' + c % 10);
      } else {
        text += static_cast<char>(c);
      }
    }
    text += '.';
  }

  // Makes no check of its own; callers compare `n` with the bytes available first.
  std::vector<uint8_t> take(size_t n) {
    std::vector<uint8_t> out(wire_.begin() + pos_, wire_.begin() + pos_ + n);
    pos_ += n;
    return out;
  }

  // Needs pos_ <= end <= wire_.size(), which resource() has established. Data of a type without a
  // case is copied unread, so a compression pointer inside it remains an offset into the message
  // it came from.
  Result<RData> rdata(uint16_t type, size_t end) {
    size_t length = end - pos_;
    switch (type) {
      case TypeA: {
        if (length != 4) return fail("an A record's data is not 4 bytes");
        asio::ip::address_v4::bytes_type b;
        std::copy_n(wire_.begin() + pos_, 4, b.begin());
        pos_ = end;
        return asio::ip::address_v4(b);
      }
      case TypeAAAA: {
        if (length != 16) return fail("an AAAA record's data is not 16 bytes");
        asio::ip::address_v6::bytes_type b;
        std::copy_n(wire_.begin() + pos_, 16, b.begin());
        pos_ = end;
        return asio::ip::address_v6(b);
      }
      case TypeSVCB:
      case TypeHTTPS: {
        SVCB s;
        // The least there can be is two bytes of priority and the root byte of the target.
        if (length < 3) return fail("a service record's data is too short");
        s.priority = u16("a service record").value();
        auto target = name(end, false);
        if (!target) return fail(target.error());
        s.target = std::move(*target);
        while (pos_ < end) {
          // u16 checks only against the end of the message, so the record's own end is tested
          // here; otherwise a parameter could take bytes from the next record.
          if (end - pos_ < 4) return fail("a service parameter runs past its record");
          uint16_t key = u16("a service parameter").value();
          uint16_t size = u16("a service parameter").value();
          if (end - pos_ < size) return fail("a service parameter runs past its record");
          // The comparison includes equality, so a repeated key is refused as well.
          if (!s.params.empty() && key <= s.params.back().key)
            return fail("service parameters are not in increasing key order");
          s.params.push_back({key, take(size)});
        }
        return s;
      }
      // Laid out like service parameters, a code and a size before the data, but codes may repeat
      // and come in any order.
      case TypeOPT: {
        OPT o;
        while (pos_ < end) {
          if (end - pos_ < 4) return fail("an option runs past its record");
          uint16_t code = u16("an option").value();
          uint16_t size = u16("an option").value();
          if (end - pos_ < size) return fail("an option runs past its record");
          o.options.push_back({code, take(size)});
        }
        return o;
      }
      default:
        return Raw{take(length)};
    }
  }

  std::span<const uint8_t> wire_;
  size_t pos_ = 0;
};

Result<Message> parse(std::span<const uint8_t> wire, size_t questionLimit, bool records) {
  Reader r(wire);
  uint16_t counts[4];
  Message m;
  auto h = r.header(counts);
  if (!h) return fail(h.error());
  m.header = *h;
  // A limit below the count leaves the cursor among the questions, where records cannot be read.
  // So Parse passes SIZE_MAX with `records` set, and ParseQuestions, which may stop early, leaves
  // it unset. The counts reserve no memory: a header that promises more than the message holds
  // fails at the first missing entry.
  for (size_t i = 0; i < counts[0] && i < questionLimit; ++i) {
    auto q = r.question();
    if (!q) return fail(q.error());
    m.questions.push_back(std::move(*q));
  }
  if (!records) return m;
  // In the order of counts[1] to counts[3].
  std::vector<Resource>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (size_t i = 0; i < counts[s + 1]; ++i) {
      auto rr = r.resource();
      if (!rr) return fail(rr.error());
      sections[s]->push_back(std::move(*rr));
    }
  }
  return m;
}

// Builds the message bytes, remembering where each written name suffix begins.
class Writer {
 public:
  explicit Writer(bool compress) : compress_(compress) {}

  // Open to changes so that Build can go back and fill in a record's length.
  std::vector<uint8_t>& bytes() { return out_; }

  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void append(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // Writes a name label by label, looking up what is left of it at each step. Once "a.test."
  // stands at offset 12, seen_ holds it at 12 and "test." at 14, so "b.a.test." becomes the label
  // "b" and a pointer to 12. Names written without compression are not remembered.
  flow::Status name(std::string_view text, bool compress) {
    auto wire = NameToWire(text);
    if (!wire) return fail(wire.error());
    std::string_view w = *wire;
    compress = compress && compress_;
    for (size_t at = 0; w[at] != 0; at += 1 + static_cast<uint8_t>(w[at])) {
      std::string_view suffix = w.substr(at);
      if (compress) {
        if (auto it = seen_.find(std::string(suffix)); it != seen_.end()) {
          // A pointer ends the name, so no root byte follows it.
          u16(static_cast<uint16_t>(0xC000 | it->second));
          return {};
        }
        // A pointer has 14 bits for its offset, so a suffix that begins at 0x4000 or later could
        // not be reached and is not stored.
        if (out_.size() < 0x4000) seen_.emplace(std::string(suffix), static_cast<uint16_t>(out_.size()));
      }
      size_t len = 1 + static_cast<uint8_t>(w[at]);
      out_.insert(out_.end(), w.begin() + at, w.begin() + at + len);
    }
    out_.push_back(0);
    return {};
  }

 private:
  bool compress_;
  std::vector<uint8_t> out_;
  std::unordered_map<std::string, uint16_t> seen_;
};

// The type held in the variant picks the layout and must agree with r.type. Raw is the exception:
// its bytes are written under any type number.
flow::Status writeData(Writer& w, const Resource& r) {
  auto mismatch = [&] {
    return fail("a record of type " + std::to_string(r.type) + " with data of another type");
  };
  return std::visit(
      [&](const auto& d) -> flow::Status {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Raw>) {
          w.append(d.bytes);
        } else if constexpr (std::is_same_v<T, asio::ip::address_v4>) {
          if (r.type != TypeA) return mismatch();
          w.append(d.to_bytes());
        } else if constexpr (std::is_same_v<T, asio::ip::address_v6>) {
          if (r.type != TypeAAAA) return mismatch();
          w.append(d.to_bytes());
        } else if constexpr (std::is_same_v<T, SVCB>) {
          if (r.type != TypeSVCB && r.type != TypeHTTPS) return mismatch();
          w.u16(d.priority);
          // Written in full even when the message is compressed, as Reader refuses pointers in
          // this place.
          if (auto ok = w.name(d.target, false); !ok) return ok;
          for (const SVCParam& p : d.params) {
            // Tested before the cast below, which would turn a size of 65536 into 0.
            if (p.value.size() > 0xFFFF) return fail("a service parameter is longer than 65535 bytes");
            w.u16(p.key);
            w.u16(static_cast<uint16_t>(p.value.size()));
            w.append(p.value);
          }
        } else {
          if (r.type != TypeOPT) return mismatch();
          for (const Option& o : d.options) {
            if (o.data.size() > 0xFFFF) return fail("an option is longer than 65535 bytes");
            w.u16(o.code);
            w.u16(static_cast<uint16_t>(o.data.size()));
            w.append(o.data);
          }
        }
        return {};
      },
      r.data);
}

}  // namespace

Result<Message> Parse(std::span<const uint8_t> wire) { return parse(wire, SIZE_MAX, true); }

Result<Message> ParseQuestions(std::span<const uint8_t> wire, size_t limit) {
  return parse(wire, limit, false);
}

// Gathers bytes into `label` until a dot that is not escaped, then flush writes the length and the
// label: "host.test" becomes 4, "host", 4, "test", 0. The root is handled first because a lone dot
// would otherwise count as an empty label.
Result<std::string> NameToWire(std::string_view text) {
  if (text.empty() || text == ".") return std::string(1, '\0');
  std::string wire, label;
  auto flush = [&]() -> flow::Status {
    if (label.empty()) return fail("a name has an empty label");
    wire += static_cast<char>(label.size());
    wire += label;
    label.clear();
    // The one added is for the root byte, which is appended at the very end.
    if (wire.size() + 1 > maxNameWire) return fail("the name is longer than 255 bytes");
    return {};
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (auto ok = flush(); !ok) return fail(ok.error());
      continue;
    }
    if (c == '\\') {
      if (i + 1 == text.size()) return fail("a name ends in a backslash");
      // The byte after the backslash skips the test for a dot, so "\." puts a dot inside the
      // label. Any other byte that is not a digit stands for itself.
      c = text[++i];
      if (digit(c)) {
        // `i` is at the first digit here, so two more must follow: "\25" at the end of the text is
        // refused.
        if (i + 2 >= text.size() || !digit(text[i + 1]) || !digit(text[i + 2]))
          return fail("a name has an escape that is not three digits");
        int v = (c - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
        if (v > 255) return fail("a name has an escape over 255");
        c = static_cast<char>(v);
        i += 2;
      }
    }
    label += c;
    // Checked as the label grows, so flush can store its size in one byte with the top two bits
    // clear, as the reader requires of a plain label.
    if (label.size() > maxLabel) return fail("a label is longer than 63 bytes");
  }
  // With a trailing dot the last label has already been written and `label` is empty; without one
  // it is still waiting here.
  if (!label.empty()) {
    if (auto ok = flush(); !ok) return fail(ok.error());
  }
  wire += '\0';
  return wire;
}

Result<std::vector<uint8_t>> Build(const Message& m, bool compress) {
  const std::vector<Resource>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  // The counts are written as 16-bit fields, so they must fit before anything is cast.
  if (m.questions.size() > 0xFFFF) return fail("more than 65535 questions");
  for (auto* s : sections)
    if (s->size() > 0xFFFF) return fail("more than 65535 records in a section");
  Writer w(compress);
  const Header& h = m.header;
  w.u16(h.id);
  // Mirrors the bits read by Reader::header. Bit 0x0040 is neither read nor written, so it does
  // not survive a round trip.
  uint16_t flags = static_cast<uint16_t>(
      (h.response ? 0x8000 : 0) | (h.opcode & 0xF) << 11 | (h.authoritative ? 0x0400 : 0) |
      (h.truncated ? 0x0200 : 0) | (h.recursionDesired ? 0x0100 : 0) | (h.recursionAvailable ? 0x0080 : 0) |
      (h.authenticData ? 0x0020 : 0) | (h.checkingDisabled ? 0x0010 : 0) | (h.rcode & 0xF));
  w.u16(flags);
  w.u16(static_cast<uint16_t>(m.questions.size()));
  for (auto* s : sections) w.u16(static_cast<uint16_t>(s->size()));
  for (const Question& q : m.questions) {
    if (auto ok = w.name(q.name, true); !ok) return fail(ok.error());
    w.u16(q.type);
    w.u16(q.klass);
  }
  for (auto* s : sections) {
    for (const Resource& r : *s) {
      if (auto ok = w.name(r.name, true); !ok) return fail(ok.error());
      w.u16(r.type);
      w.u16(r.klass);
      w.u32(r.ttl);
      // The data's length is unknown until it is written, so two zero bytes hold its place. An
      // index is kept instead of a pointer because the buffer may move as it grows.
      size_t lengthAt = w.bytes().size();
      w.u16(0);
      if (auto ok = writeData(w, r); !ok) return fail(ok.error());
      // Leaves out the two bytes of the length field itself.
      size_t length = w.bytes().size() - lengthAt - 2;
      if (length > 0xFFFF) return fail("a record's data is longer than 65535 bytes");
      w.bytes()[lengthAt] = static_cast<uint8_t>(length >> 8);
      w.bytes()[lengthAt + 1] = static_cast<uint8_t>(length);
    }
  }
  if (w.bytes().size() > 0xFFFF) return fail("the message is longer than 65535 bytes");
  // bytes() returns a reference, so the move empties the writer's buffer instead of copying it;
  // `w` is not used again.
  return std::move(w.bytes());
}

}  // namespace trelk::dns
