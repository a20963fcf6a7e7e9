// The JSON object stream: split by counting braces outside strings, then
// check each object with the fast reader before it goes to the sink.
#include <simdjson.h>

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/json_documents.hpp"
#include "cli/message_stream.hpp"
#include "core/lite3_codec/json.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;
using core::lite3_negative_zero_as_float;

namespace {

// 127 arrays and objects nested in one another, the outer object included.
// The splitter counts the levels; the fast reader, which does not count an
// empty innermost container, is only a second guard.
constexpr std::uint64_t kJsonMaxNesting = 127;
// An object buffer larger than this is dropped after its message, so one
// huge message does not pin its memory for the rest of the stream.
constexpr std::size_t kKeepTextCapacity = 1 << 20;

// Byte classes of the splitter: outside strings only quotes and brackets
// matter, inside only quotes and backslashes; every other byte is skipped
// by one table look-up.
enum class SplitByte : std::uint8_t { Plain, Quote, Open, Close, Escape };
constexpr std::array<SplitByte, 256> byte_classes(bool in_string) {
  std::array<SplitByte, 256> t{};
  t['"'] = SplitByte::Quote;
  if (in_string) {
    t['\\'] = SplitByte::Escape;
  } else {
    t['{'] = t['['] = SplitByte::Open;
    t['}'] = t[']'] = SplitByte::Close;
  }
  return t;
}
constexpr std::array<SplitByte, 256> kOutsideClass = byte_classes(false);
constexpr std::array<SplitByte, 256> kStringClass = byte_classes(true);

#if defined(__SSE2__)
constexpr std::size_t kSplitBlock = 64;

// The bytes of one 64-byte block that the splitter looks at, one bit each.
struct SplitMasks {
  std::uint64_t quote = 0, backslash = 0, open = 0, close = 0;

  explicit SplitMasks(const std::uint8_t* p) {
    for (int j = 0; j < 4; ++j) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
      auto bits = [&](char a) {
        return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(a))))}
               << (16 * j);
      };
      quote |= bits('"');
      backslash |= bits('\\');
      open |= bits('{') | bits('[');
      close |= bits('}') | bits(']');
    }
  }
};

// Bit i of the result is the parity of the set bits 0..i of x.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}
#endif

struct Splitter {
  std::uint64_t depth = 0;
  std::uint64_t deepest = 0;
  bool in_string = false;
  bool escaped = false;

  void begin() {
    depth = 1;
    deepest = 1;
    in_string = false;
    escaped = false;
  }

  // Scans bytes until the object closes; returns how many bytes belong to
  // the object (the closing byte included) or n when it is still open.
  std::size_t scan(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Whole blocks without a backslash are read 64 bytes at a time: the
    // quotes then delimit the strings by their parity alone. Any other
    // block goes byte by byte, with the same state.
    while (n - i >= kSplitBlock) {
      const SplitMasks m(p + i);
      if (m.backslash != 0 || escaped) {
        bool closed = false;
        i = scan_bytes(p, i, i + kSplitBlock, closed);
        if (closed) return i;
        continue;
      }
      const std::uint64_t inside = prefix_xor(m.quote) ^ (in_string ? ~std::uint64_t{0} : 0);
      for (std::uint64_t brackets = (m.open | m.close) & ~inside; brackets != 0; brackets &= brackets - 1) {
        const int at = std::countr_zero(brackets);
        if ((m.open >> at) & 1) {
          if (++depth > deepest) deepest = depth;
        } else if (--depth == 0) {
          return i + static_cast<std::size_t>(at) + 1;
        }
      }
      in_string = (inside >> 63) != 0;
      i += kSplitBlock;
    }
#endif
    bool closed = false;
    return scan_bytes(p, i, n, closed);
  }

  // The plain scan of p[i, end): returns where it stopped, with `closed`
  // set when that is just past the object's closing byte.
  std::size_t scan_bytes(const std::uint8_t* p, std::size_t i, std::size_t end, bool& closed) {
    while (i < end) {
      if (in_string) {
        if (escaped) {
          escaped = false;
          ++i;
          continue;
        }
        while (i < end && kStringClass[p[i]] == SplitByte::Plain) ++i;
        if (i == end) break;
        if (p[i] == '"') {
          in_string = false;
        } else {
          escaped = true;
        }
        ++i;
        continue;
      }
      while (i < end && kOutsideClass[p[i]] == SplitByte::Plain) ++i;
      if (i == end) break;
      switch (kOutsideClass[p[i++]]) {
        case SplitByte::Quote:
          in_string = true;
          break;
        case SplitByte::Open:
          if (++depth > deepest) deepest = depth;
          break;
        default:  // Close
          if (--depth == 0) {
            closed = true;
            return i;
          }
          break;
      }
    }
    return end;
  }
};

Error invalid_json(std::string_view text, simdjson::error_code code) {
  // The fast reader gives no position; the value-tree reader does, and this
  // is the failure path only.
  std::string cause;
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
    cause = simdjson::error_message(code);
  } catch (const nlohmann::json::exception& e) {
    cause = e.what();
  }
  return usage_error("invalid JSON message").with_json_source(cause);
}

}  // namespace

Result<std::uint64_t> read_json_messages(InputReader& in, bool first_brace_consumed, const MessageSink& sink,
                                         const StreamLimits& limits) {
  JsonDocuments documents;
  // Errors name the text as given, before any respelling of -0.
  auto parse = [&](std::string& t, const std::string& given, simdjson::dom::element& root) -> Result<void> {
    t.reserve(t.size() + simdjson::SIMDJSON_PADDING);
    if (auto err = documents.parse(t, root)) {
      if (documents.setup_failed()) return fail(json_setup_failure(err));
      return fail(invalid_json(given, err));
    }
    return {};
  };
  // The record limit: the pool's when it is the smaller one.
  const bool pool_bound = limits.pool_payload < limits.text_record;
  const std::size_t record_limit = pool_bound ? limits.pool_payload : limits.text_record;
  std::string text;
  std::string respelled;  // the text with -0 written as -0.0
  Splitter split;
  std::uint64_t count = 0;
  bool in_object = first_brace_consumed;
  if (in_object) {
    text.assign(1, '{');
    split.begin();
  }
  for (;;) {
    auto buf = in.buffered();
    if (buf.empty()) {
      auto more = in.fill();
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        if (in_object) return fail(usage_error("incomplete JSON message"));
        return count;
      }
      continue;
    }
    if (!in_object) {
      std::size_t i = 0;
      while (i < buf.size() && is_stream_space(buf[i])) ++i;
      in.consume(i);
      if (i == buf.size()) continue;
      if (buf[i] != '{') return fail(usage_error("JSON input requires message objects"));
      in.consume(1);
      text.assign(1, '{');
      split.begin();
      in_object = true;
      continue;
    }
    // The limit is checked before a byte is added: an object of exactly the
    // limit is accepted, and one more byte fails as it arrives.
    std::size_t room = record_limit - text.size();
    std::size_t n = std::min(buf.size(), room);
    std::size_t used = split.scan(buf.data(), n);
    text.append(reinterpret_cast<const char*>(buf.data()), used);
    in.consume(used);
    if (split.depth != 0) {
      if (used < buf.size()) {
        if (pool_bound) return fail(pool_record_limit_error(record_limit));
        return fail(usage_error("text message exceeds the record limit"));
      }
      continue;
    }
    in_object = false;
    simdjson::dom::element root;
    if (auto parsed = parse(text, text, root); !parsed) return fail(std::move(parsed.error()));
    if (split.deepest > kJsonMaxNesting) return fail(invalid_json(text, simdjson::DEPTH_ERROR));
    std::string_view message = text;
    if (lite3_negative_zero_as_float(text, respelled)) {
      // The value reader's reading of -0 is the float -0.0.
      if (auto parsed = parse(respelled, text, root); !parsed) return fail(std::move(parsed.error()));
      message = respelled;
    }
    if (auto st = sink(JsonTextInput{message, &root}); !st) return fail(std::move(st.error()));
    ++count;
    if (text.capacity() > kKeepTextCapacity) std::string().swap(text);
    if (respelled.capacity() > kKeepTextCapacity) std::string().swap(respelled);
  }
}

}  // namespace tarnwick::cli
