/*
 * Turns the records of the UDP protocol into datagrams and back. Follow datagrams share one binary
 * header; control kinds put a compact JSON object after it, Data puts two integers and the raw
 * message, and Close has nothing more. Append datagrams have no header, just the pool name, a zero
 * byte and the message. Encoders return nothing when the result would be too large, and decoders
 * return nothing for input that breaks the format. Decoded Data and append messages are views into
 * the caller's buffer, so that buffer must outlive them.
 */
#include "api/udp_wire.hpp"

#include <algorithm>
#include <cstring>

#include "core/json_string.hpp"
#include "core/utf8.hpp"

namespace tarnwick::api {
using core::JsonStringBytes;
using core::append_json_string;
using core::append_utf8;
using core::is_valid_utf8;
using core::lossy_utf8;

namespace {

// Starts with a zero byte, which an append datagram cannot do because its pool name is not empty.
// The first byte is thus enough to tell the two forms apart.
constexpr std::array<std::uint8_t, 6> kPrefix{0x00, 'T', 'U', 'D', 'P', kUdpVersion};

// Highest byte first: 258 is written as six zero bytes, then 1, then 2.
void put_u64(UdpBytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads what put_u64 wrote; the caller makes sure that eight bytes are there.
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
  return value;
}

// ---- writing ---------------------------------------------------------------

void write_string(std::string& out, std::string_view text) {
  // Texts that are not UTF-8 (an error message holding a raw path) are
  // repaired so that the body stays valid JSON.
  if (!append_json_string(out, text, JsonStringBytes::Utf8Only)) append_json_string(out, lossy_utf8(text));
}

// One compact JSON object, members in the order they are written.
class ObjectWriter {
 public:
  // The braces follow the object's lifetime: the constructor opens and the destructor closes. The
  // text is complete only once the writer is gone, which is why the encoders below keep it in an
  // inner block.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // A copy would write a second closing brace.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // The key; the caller writes the value next.
  std::string& key(std::string_view name) {
    // The comma goes before each member but the first, so none is left over at the end. The name
    // is written unescaped and has to be plain text, as the literals used here are.
    if (members_++ > 0) out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void text(std::string_view name, std::string_view value) { write_string(key(name), value); }
  void u64(std::string_view name, std::uint64_t value) { key(name) += std::to_string(value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }

 private:
  std::string& out_;
  int members_ = 0;
};

void write_start(std::string& out, const UdpStart& start) {
  ObjectWriter w(out);
  w.text("kind", start_kind_name(start.kind));
  // A start at New has no value to give, and read_start refuses one. Otherwise the object looks
  // like {"kind":"last","value":10}.
  if (start.kind != UdpStartKind::New) w.u64("value", start.value);
}

void write_selection(std::string& out, const UdpSelection& selection) {
  ObjectWriter w(out);
  w.text("pool", selection.pool);
  // The nested writer closes its brace before write_start returns, so `live` lands in the outer
  // object.
  write_start(w.key("start"), selection.start);
  w.boolean("live", selection.live);
}

void write_cookie(std::string& out, const UdpCookie& cookie) {
  ObjectWriter w(out);
  w.u64("expires_ms", cookie.expires_ms);
  w.text("mac", cookie.mac);
}

std::optional<UdpBytes> json_datagram(UdpKind kind, const UdpFollowId& id, const std::string& body) {
  // The limit covers header and body together: of 4096 bytes the header takes 24, which leaves
  // 4072 for the JSON.
  if (kUdpHeaderSize + body.size() > kMaxUdpControlDatagram) return std::nullopt;
  const auto header = encode_udp_header(kind, id);
  UdpBytes out;
  out.reserve(kUdpHeaderSize + body.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- reading ---------------------------------------------------------------

// A strict reader of the few JSON shapes the bodies use: objects with known
// keys, strings, unsigned integers, booleans and null. Anything else (an
// unknown key included) fails the read, so no value is ever skipped over
// and nesting is bounded by the record shapes themselves.
class Reader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Trailing whitespace is accepted, which lets through the spaces added by pad_udp_subscribe.
  bool at_end() {
    skip_ws();
    return pos_ == s_.size();
  }
  // Moves on only when the word matches, so the caller can try another type at the same place. The
  // position never passes the end of the text, where substr gives an empty view.
  bool null_here() {
    skip_ws();
    if (s_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }

  // The character after the word is not looked at here. For `truex` the read succeeds, and
  // read_object then fails on the x, which is neither a comma nor a brace.
  bool read_bool(bool& out) {
    skip_ws();
    if (s_.substr(pos_, 4) == "true") {
      pos_ += 4;
      out = true;
      return true;
    }
    if (s_.substr(pos_, 5) == "false") {
      pos_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  // Accepts plain decimal digits and writes `out` only on success. A minus sign is not a digit, so
  // negative numbers fail for having no digits.
  bool read_u64(std::uint64_t& out) {
    skip_ws();
    const std::size_t begin = pos_;
    std::uint64_t value = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(s_[pos_] - '0');
      // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a 5 still
      // fits and gives the largest value, while a 6 lowers the limit to 1844674407370955160 and
      // fails.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++pos_;
    }
    const std::size_t digits = pos_ - begin;
    // JSON allows no leading zeros: 0 passes, 007 does not.
    if (digits == 0 || (digits > 1 && s_[begin] == '0')) return false;
    // A fraction or exponent makes it no integer of the record.
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) return false;
    out = value;
    return true;
  }

  // Decodes escapes while copying. On failure `out` may hold part of the text, so callers have to
  // drop it.
  bool read_string(std::string& out) {
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    out.clear();
    for (;;) {
      if (pos_ >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        // Raw bytes are copied one at a time, so whether they form valid UTF-8 can be judged only
        // on the finished string.
        return is_valid_utf8(out);
      }
      // JSON wants control characters written as escapes.
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // A backslash as the last character has nothing to escape.
      if (++pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const char* p = s_.data() + pos_;
          char32_t cp = 0;
          // The helper moves the pointer past what it read, and the position is worked out from it
          // afterwards because this code does not assume a length.
          if (!core::read_json_u_escape(p, s_.data() + s_.size(), cp)) return false;
          pos_ = static_cast<std::size_t>(p - s_.data());
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // Reads one object, calling `member(key)` with the reader placed at the
  // member's value; `member` reads the value or returns false.
  template <typename F>
  bool read_object(F&& member) {
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != '{') return false;
    ++pos_;
    skip_ws();
    // An empty object is well formed here. Whether keys are missing is for the caller to find out
    // from its `seen` bits.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    for (;;) {
      // Also reached after a comma, so a trailing comma fails for want of a key. The string is
      // reused, and the view given to `member` holds only during that call.
      if (!read_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      // An unknown key, a repeated key and a bad value all come back as false and end the read.
      if (!member(std::string_view(key))) return false;
      skip_ws();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Marks key number `bit` as seen; false when it was seen before.
bool first_time(unsigned& seen, unsigned bit) {
  // With seen = 1, bit 1 gives 3, and asking for bit 1 again returns false. Refusing repeats means
  // that no choice between two values for one key is ever needed.
  if (seen & (1u << bit)) return false;
  seen |= 1u << bit;
  return true;
}

bool read_start(Reader& r, UdpStart& out) {
  unsigned seen = 0;
  std::string kind;
  // Kept optional so that a missing value differs from a value of 0.
  std::optional<std::uint64_t> value;
  const bool ok = r.read_object([&](std::string_view key) {
    if (key == "kind") return first_time(seen, 0) && r.read_string(kind);
    if (key == "value") {
      if (!first_time(seen, 1)) return false;
      // An explicit null counts as no value, but uses up the key.
      if (r.null_here()) return true;
      std::uint64_t v = 0;
      if (!r.read_u64(v)) return false;
      value = v;
      return true;
    }
    return false;
  });
  // Only `kind` is required at this point; whether `value` must be there depends on the kind and
  // is decided below.
  if (!ok || !(seen & 1u)) return false;
  if (kind == "new") {
    // A number beside "new" is refused, while null passes.
    if (value) return false;
    out = UdpStart{UdpStartKind::New, 0};
    return true;
  }
  UdpStartKind k{};
  if (kind == "last") {
    k = UdpStartKind::Last;
  } else if (kind == "since") {
    k = UdpStartKind::Since;
  } else if (kind == "sequence") {
    k = UdpStartKind::Sequence;
  } else {
    return false;
  }
  // The other three kinds mean nothing without their number.
  if (!value) return false;
  out = UdpStart{k, *value};
  return true;
}

bool read_selection(Reader& r, UdpSelection& out) {
  unsigned seen = 0;
  const bool ok = r.read_object([&](std::string_view key) {
    if (key == "pool") return first_time(seen, 0) && r.read_string(out.pool);
    if (key == "start") return first_time(seen, 1) && read_start(r, out.start);
    if (key == "live") return first_time(seen, 2) && r.read_bool(out.live);
    return false;
  });
  // 7 is bits 0, 1 and 2 together, so pool, start and live must each be present.
  return ok && seen == 7u;
}

bool read_cookie(Reader& r, UdpCookie& out) {
  unsigned seen = 0;
  const bool ok = r.read_object([&](std::string_view key) {
    if (key == "expires_ms") return first_time(seen, 0) && r.read_u64(out.expires_ms);
    if (key == "mac") return first_time(seen, 1) && r.read_string(out.mac);
    return false;
  });
  // 3 stands for both keys. An empty mac or a zero expiry passes here; start_udp_follow refuses
  // those.
  return ok && seen == 3u;
}

// The body as text, when it is short enough to read at all.
std::optional<Reader> body_reader(std::span<const std::uint8_t> body) {
  // Checked before any parsing, so a long body costs no work.
  if (body.size() > kMaxUdpJsonBody) return std::nullopt;
  return Reader(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// Reads one whole body with `read`, which fills `out`.
template <typename T, typename F>
std::optional<T> read_body(std::span<const std::uint8_t> body, F&& read) {
  auto r = body_reader(body);
  if (!r) return std::nullopt;
  // Value-initialised, so optional keys that do not appear leave their members at the defaults.
  T out{};
  // The body has to be one object and nothing more; any text after it except whitespace makes the
  // whole read fail.
  if (!read(*r, out) || !r->at_end()) return std::nullopt;
  return out;
}

}  // namespace

// These names go on the wire, and read_start compares against the same words, so a change here
// needs one there.
std::string_view start_kind_name(UdpStartKind kind) {
  switch (kind) {
    case UdpStartKind::New: return "new";
    case UdpStartKind::Last: return "last";
    case UdpStartKind::Since: return "since";
    case UdpStartKind::Sequence: return "sequence";
  }
  // Reached only by a value outside the enumerators.
  return "new";
}

// The Skip encoder writes these names and the decoder searches them, so the two sides cannot drift
// apart.
std::string_view skip_reason_name(UdpSkipReason reason) {
  switch (reason) {
    case UdpSkipReason::Unknown: return "unknown";
    case UdpSkipReason::Oversized: return "oversized";
    case UdpSkipReason::Retention: return "retention";
    case UdpSkipReason::Pressure: return "pressure";
  }
  return "unknown";
}

// ---- header ----------------------------------------------------------------

std::array<std::uint8_t, kUdpHeaderSize> encode_udp_header(UdpKind kind, const UdpFollowId& id) {
  // Bytes 0 to 5 hold the prefix, byte 6 the kind, byte 7 is zero and the id starts at byte 8.
  std::array<std::uint8_t, kUdpHeaderSize> out{};
  std::copy(kPrefix.begin(), kPrefix.end(), out.begin());
  out[6] = static_cast<std::uint8_t>(kind);
  out[7] = 0;
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

std::optional<UdpHeader> decode_udp_header(std::span<const std::uint8_t> datagram) {
  // The size comes first because the checks below read fixed positions.
  if (datagram.size() < kUdpHeaderSize) return std::nullopt;
  // Another version fails here as well, since the version is the last byte of the prefix.
  if (!std::equal(kPrefix.begin(), kPrefix.end(), datagram.begin()) || datagram[7] != 0) return std::nullopt;
  UdpHeader header;
  // The kind byte is taken as it comes. Callers must be ready for values they do not know, as the
  // default branch in apply_stream_datagram is.
  header.kind = static_cast<UdpKind>(datagram[6]);
  std::copy(datagram.begin() + 8, datagram.begin() + kUdpHeaderSize, header.id.begin());
  return header;
}

UdpBytes encode_udp_close(const UdpFollowId& id) {
  // The header says everything a Close needs, so there is no body.
  const auto header = encode_udp_header(UdpKind::Close, id);
  return UdpBytes(header.begin(), header.end());
}

// ---- JSON control datagrams ------------------------------------------------

std::string write_udp_selection_json(const UdpSelection& selection) {
  // Gives the same text that a Subscribe holds under its `selection` key.
  std::string out;
  write_selection(out, selection);
  return out;
}

std::optional<UdpBytes> encode_udp_subscribe(const UdpFollowId& id, const UdpSubscribe& subscribe) {
  std::string body;
  {
    // Members that are not set are left out. A first request has a selection only, the answer to a
    // challenge has both, and a renewal has neither and becomes {}.
    ObjectWriter w(body);
    if (subscribe.selection) write_selection(w.key("selection"), *subscribe.selection);
    if (subscribe.cookie) write_cookie(w.key("cookie"), *subscribe.cookie);
  }
  return json_datagram(UdpKind::Subscribe, id, body);
}

void pad_udp_subscribe(UdpBytes& datagram) {
  // Grows short requests and leaves longer ones alone. Spaces are used because the reader takes
  // them as whitespace after the object; zero bytes would make it fail.
  if (datagram.size() < kMinUdpSubscribeRequest) datagram.resize(kMinUdpSubscribeRequest, ' ');
}

std::optional<UdpBytes> encode_udp_challenge(const UdpFollowId& id, const UdpChallenge& challenge) {
  std::string body;
  {
    ObjectWriter w(body);
    write_cookie(w.key("cookie"), challenge.cookie);
  }
  return json_datagram(UdpKind::Challenge, id, body);
}

std::optional<UdpBytes> encode_udp_progress(const UdpFollowId& id, const UdpProgress& p) {
  std::string body;
  {
    ObjectWriter w(body);
    w.u64("start_seq", p.start_seq);
    w.u64("next_seq", p.next_seq);
    // Writes null for a follow without an end, so the key is there in either case.
    if (p.end_seq) {
      w.u64("end_seq", *p.end_seq);
    } else {
      w.key("end_seq") += "null";
    }
    w.u64("lease_ms", p.lease_ms);
    w.boolean("terminal", p.terminal);
    w.boolean("retention_gap", p.retention_gap);
  }
  return json_datagram(UdpKind::Progress, id, body);
}

std::optional<UdpBytes> encode_udp_skip(const UdpFollowId& id, const UdpSkip& skip) {
  std::string body;
  {
    ObjectWriter w(body);
    w.u64("first", skip.first);
    w.u64("last", skip.last);
    w.text("reason", skip_reason_name(skip.reason));
  }
  return json_datagram(UdpKind::Skip, id, body);
}

std::optional<UdpBytes> encode_udp_failure(const UdpFollowId& id, const UdpFailure& failure) {
  std::string body;
  {
    ObjectWriter w(body);
    w.text("kind", failure.kind);
    w.text("message", failure.message);
  }
  return json_datagram(UdpKind::Failure, id, body);
}

std::optional<UdpSubscribe> decode_udp_subscribe(std::span<const std::uint8_t> body) {
  // No key is required, so {} decodes to a record with neither selection nor cookie, which is the
  // form a renewal has. A null means the same as a missing key.
  return read_body<UdpSubscribe>(body, [](Reader& r, UdpSubscribe& out) {
    unsigned seen = 0;
    return r.read_object([&](std::string_view key) {
      if (key == "selection") {
        if (!first_time(seen, 0)) return false;
        if (r.null_here()) return true;
        UdpSelection selection;
        if (!read_selection(r, selection)) return false;
        out.selection = std::move(selection);
        return true;
      }
      if (key == "cookie") {
        if (!first_time(seen, 1)) return false;
        if (r.null_here()) return true;
        UdpCookie cookie;
        if (!read_cookie(r, cookie)) return false;
        out.cookie = std::move(cookie);
        return true;
      }
      return false;
    });
  });
}

std::optional<UdpChallenge> decode_udp_challenge(std::span<const std::uint8_t> body) {
  return read_body<UdpChallenge>(body, [](Reader& r, UdpChallenge& out) {
    unsigned seen = 0;
    const bool ok = r.read_object([&](std::string_view key) {
      if (key == "cookie") return first_time(seen, 0) && read_cookie(r, out.cookie);
      return false;
    });
    // The cookie is the only key, and bit 0 shows that it came.
    return ok && seen == 1u;
  });
}

std::optional<UdpProgress> decode_udp_progress(std::span<const std::uint8_t> body) {
  return read_body<UdpProgress>(body, [](Reader& r, UdpProgress& out) {
    unsigned seen = 0;
    const bool ok = r.read_object([&](std::string_view key) {
      if (key == "start_seq") return first_time(seen, 0) && r.read_u64(out.start_seq);
      if (key == "next_seq") return first_time(seen, 1) && r.read_u64(out.next_seq);
      if (key == "lease_ms") return first_time(seen, 2) && r.read_u64(out.lease_ms);
      if (key == "terminal") return first_time(seen, 3) && r.read_bool(out.terminal);
      if (key == "end_seq") {
        if (!first_time(seen, 4)) return false;
        // Null leaves end_seq empty, which apply_progress expects of a live follow.
        if (r.null_here()) return true;
        std::uint64_t end = 0;
        if (!r.read_u64(end)) return false;
        out.end_seq = end;
        return true;
      }
      if (key == "retention_gap") {
        if (!first_time(seen, 5)) return false;
        // Null keeps the default, just as a missing key does.
        return r.null_here() || r.read_bool(out.retention_gap);
      }
      return false;
    });
    // Bits 0 to 3 are the required keys; end_seq and retention_gap use bits 4 and 5 and are masked
    // out. With end_seq present, seen is 0x1F and still passes.
    return ok && (seen & 0xFu) == 0xFu;
  });
}

std::optional<UdpSkip> decode_udp_skip(std::span<const std::uint8_t> body) {
  return read_body<UdpSkip>(body, [](Reader& r, UdpSkip& out) {
    unsigned seen = 0;
    std::string reason;
    const bool ok = r.read_object([&](std::string_view key) {
      if (key == "first") return first_time(seen, 0) && r.read_u64(out.first);
      if (key == "last") return first_time(seen, 1) && r.read_u64(out.last);
      if (key == "reason") return first_time(seen, 2) && r.read_string(reason);
      return false;
    });
    // The reason is looked up only after the object has been read, since its key may come at any
    // place.
    if (!ok || seen != 7u) return false;
    for (UdpSkipReason candidate :
         {UdpSkipReason::Unknown, UdpSkipReason::Oversized, UdpSkipReason::Retention, UdpSkipReason::Pressure}) {
      if (reason == skip_reason_name(candidate)) {
        out.reason = candidate;
        return true;
      }
    }
    // A reason outside the four names makes the whole Skip unreadable, and the follow ends with a
    // Corrupt error.
    return false;
  });
}

std::optional<UdpFailure> decode_udp_failure(std::span<const std::uint8_t> body) {
  // The kind stays text here; failure_error turns it into an error kind.
  return read_body<UdpFailure>(body, [](Reader& r, UdpFailure& out) {
    unsigned seen = 0;
    const bool ok = r.read_object([&](std::string_view key) {
      if (key == "kind") return first_time(seen, 0) && r.read_string(out.kind);
      if (key == "message") return first_time(seen, 1) && r.read_string(out.message);
      return false;
    });
    return ok && seen == 3u;
  });
}

// ---- Data datagrams --------------------------------------------------------

std::optional<UdpBytes> encode_udp_data(const UdpFollowId& id, std::uint64_t seq, std::uint64_t time_ns,
                                     std::span<const std::uint8_t> message) {
  // A message over the limit is refused and not split over several datagrams.
  if (message.size() > kMaxUdpDataMessage) return std::nullopt;
  const auto header = encode_udp_header(UdpKind::Data, id);
  UdpBytes out;
  out.reserve(kUdpDataHeaderSize + message.size());
  out.insert(out.end(), header.begin(), header.end());
  // The two integers take 16 bytes after the 24-byte header, so the message begins at byte 40.
  put_u64(out, seq);
  put_u64(out, time_ns);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::optional<UdpData> decode_udp_data(std::span<const std::uint8_t> datagram) {
  // Exactly 40 bytes pass and give an empty message; apply_stream_datagram turns that case away
  // before it calls this.
  if (datagram.size() < kUdpDataHeaderSize || datagram.size() > kMaxUdpDatagram) return std::nullopt;
  const auto header = decode_udp_header(datagram);
  if (!header || header->kind != UdpKind::Data) return std::nullopt;
  UdpData data;
  data.id = header->id;
  data.seq = get_u64(datagram.data() + kUdpHeaderSize);
  data.time_ns = get_u64(datagram.data() + kUdpHeaderSize + 8);
  // A view and not a copy, valid as long as the datagram's buffer is unchanged.
  data.message = datagram.subspan(kUdpDataHeaderSize);
  return data;
}

// ---- append datagrams ------------------------------------------------------

bool encode_udp_append_into(UdpBytes& out, std::string_view pool, std::span<const std::uint8_t> message) {
  // The name ends at the first zero byte, so one inside it would cut the name short and move the
  // rest into the message. The checks come before `out` is touched, so a refusal leaves it
  // unchanged.
  if (pool.empty() || pool.find('\0') != std::string_view::npos || !is_valid_utf8(pool) || message.empty() ||
      pool.size() + 1 + message.size() > kMaxUdpDatagram)
    return false;
  // Clearing keeps the capacity, so a buffer used again for many messages seldom allocates.
  // Neither `pool` nor `message` may point into `out`, because its content goes before they are
  // copied.
  out.clear();
  out.reserve(pool.size() + 1 + message.size());
  out.insert(out.end(), pool.begin(), pool.end());
  out.push_back(0);
  out.insert(out.end(), message.begin(), message.end());
  return true;
}

std::optional<UdpBytes> encode_udp_append(std::string_view pool, std::span<const std::uint8_t> message) {
  UdpBytes out;
  if (!encode_udp_append_into(out, pool, message)) return std::nullopt;
  return out;
}

std::optional<UdpAppend> decode_udp_append(std::span<const std::uint8_t> datagram) {
  // Only the first zero byte separates; later ones belong to the message. For `log`, a zero and
  // the message, name_len is 3 and the message begins at byte 4.
  const auto zero = std::find(datagram.begin(), datagram.end(), std::uint8_t{0});
  if (zero == datagram.end()) return std::nullopt;
  const auto name_len = static_cast<std::size_t>(zero - datagram.begin());
  const std::string_view pool(reinterpret_cast<const char*>(datagram.data()), name_len);
  // A follow datagram begins with a zero byte, so its name would be empty and it is refused here.
  if (pool.empty() || !is_valid_utf8(pool)) return std::nullopt;
  const auto message = datagram.subspan(name_len + 1);
  // The return below reads message[0], so an empty message must stop here.
  if (message.empty()) return std::nullopt;
  // Both parts point into the datagram. The flag looks at the first byte only and says nothing
  // about whether the rest is well formed.
  return UdpAppend{pool, message, message[0] == kUdpLite3ObjectType};
}

}  // namespace tarnwick::api
