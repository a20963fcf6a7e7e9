/*
 * Converts JSON text into Lite3 documents and Lite3 documents back into JSON text. On the way in,
 * a reader parses first and then builds: the simdjson DOM is walked recursively and each value
 * goes through Writer into the caller's buffer, with the on-demand parser as a second route for
 * numbers the DOM refuses. On the way out, JsonWriter walks the containers with the Lite3
 * iterator, checks them as it goes and sorts object members by name; its check form makes the same
 * walk without output. Lite3SortedWriter combines both directions, writing a parsed value into an
 * existing container in name order and, on request, the matching JSON text in the same pass.
 * Failures come back as kLite3 codes, and what was already put in the document buffer is not
 * rolled back.
 */
#include "core/lite3_codec/json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/json_number.hpp"
#include "core/json_string.hpp"
#include "core/utf8.hpp"

namespace tarnwick::core {

namespace {

// Where one value goes: a member of an object or the next element of an array.
struct Slot {
  std::size_t container;
  // Selects the put in Writer::put; `name` is passed on only when this is true, so array slots
  // leave it empty.
  bool member;
  std::string_view name;
};

// The destination shared by the DOM walk, the on-demand walk and Lite3SortedWriter. `used` points
// at the caller's own counter, so successive puts, including those in nested containers, carry on
// from the same fill level.
struct Writer {
  std::uint8_t* buf;
  std::size_t* used;
  std::size_t cap;

  // The member form of a put at a named slot, the element form otherwise.
  template <auto put_member, auto push_element, typename... V>
  int put(const Slot& s, V... v) {
    return s.member ? put_member(buf, used, s.container, cap, s.name, v...)
                    : push_element(buf, used, s.container, cap, v...);
  }

  int null(const Slot& s) { return put<lite3_put_null_member, lite3_push_null_element>(s); }
  int boolean(const Slot& s, bool v) { return put<lite3_put_bool_member, lite3_push_bool_element>(s, v); }
  int i64(const Slot& s, std::int64_t v) { return put<lite3_put_i64_member, lite3_push_i64_element>(s, v); }
  int f64(const Slot& s, double v) { return put<lite3_put_f64_member, lite3_push_f64_element>(s, v); }
  int string(const Slot& s, std::string_view v) {
    return put<lite3_put_string_member, lite3_push_string_element>(s, v);
  }
  // `child` receives the offset of the new container, which the caller then passes as the
  // container of the slots below it.
  int object(const Slot& s, std::size_t* child) {
    return put<lite3_put_object_member, lite3_push_object_element>(s, child);
  }
  int array(const Slot& s, std::size_t* child) { return put<lite3_put_array_member, lite3_push_array_element>(s, child); }
};

// --- from the DOM (the usual path) -----------------------------------------

int dom_children(Writer& w, simdjson::dom::element e, std::size_t container, int level);

// Writes one DOM value at the slot, descending into containers. `level` is the nesting depth a
// container placed at this slot would have: members of the root are at level 1.
int dom_value(Writer& w, const Slot& s, simdjson::dom::element e, int level) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE: return w.null(s);
    case element_type::BOOL: return w.boolean(s, e.get_bool().value_unsafe());
    case element_type::INT64: return w.i64(s, e.get_int64().value_unsafe());
    case element_type::UINT64:
      // Only integers above the signed range come here.
      return w.f64(s, static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE: return w.f64(s, e.get_double().value_unsafe());
    case element_type::STRING: return w.string(s, e.get_string().value_unsafe());
    case element_type::OBJECT:
    case element_type::ARRAY: {
      // The empty container is put first because its children need its offset. The depth test
      // comes after that put, so a refused document already holds the extra container. Levels 1 to
      // 31 may open a container, which with the root makes the 32 of kLite3MaxNesting; one at
      // level 32 is refused.
      std::size_t child = 0;
      const int r = e.type() == element_type::OBJECT ? w.object(s, &child) : w.array(s, &child);
      if (r != 0) return r;
      if (level >= kLite3MaxNesting) return kLite3InvalidArgument;
      return dom_children(w, e, child, level + 1);
    }
  }
  return kLite3InvalidArgument;
}

// Writes the children in text order and stops at the first failing one, returning its code.
// Children get the level passed in; the step to the next level is made in dom_value.
int dom_children(Writer& w, simdjson::dom::element e, std::size_t container, int level) {
  if (e.type() == simdjson::dom::element_type::OBJECT) {
    simdjson::dom::object obj;
    if (e.get_object().get(obj)) return kLite3InvalidArgument;
    for (auto field : obj) {
      if (int rc = dom_value(w, Slot{container, true, field.key}, field.value, level); rc != 0) return rc;
    }
  } else {
    simdjson::dom::array arr;
    if (e.get_array().get(arr)) return kLite3InvalidArgument;
    for (auto item : arr) {
      if (int rc = dom_value(w, Slot{container, false, {}}, item, level); rc != 0) return rc;
    }
  }
  return 0;
}

// --- from the on-demand reader (integers beyond 64 bits) --------------------
// The DOM refuses integers outside the 64-bit ranges; they are reals here,
// so such texts are read again value by value.

int od_children(Writer& w, simdjson::ondemand::value v, bool object, std::size_t container,
                int level);

// On-demand counterpart of dom_value. The reader moves forward through the text, so each value has
// to be consumed here, in order, before the next one is asked for, and errors in the text can
// still surface at this point.
int od_value(Writer& w, const Slot& s, simdjson::ondemand::value v, int level) {
  using simdjson::ondemand::json_type;
  json_type type;
  if (v.type().get(type)) return kLite3InvalidArgument;
  switch (type) {
    // The type is told from the first character alone, so the whole word still has to be confirmed
    // as null.
    case json_type::null: {
      bool is_null = false;
      if (v.is_null().get(is_null) || !is_null) return kLite3InvalidArgument;
      return w.null(s);
    }
    case json_type::boolean: {
      bool b;
      if (v.get_bool().get(b)) return kLite3InvalidArgument;
      return w.boolean(s, b);
    }
    // A getter that fails does not consume the number, so the next one can try the same digits. 42
    // is stored as I64; 9223372036854775808 is one above the signed range and passes as unsigned,
    // then becomes a real; 18446744073709551616 fails both integer getters and is read as a
    // double, as is 1.5. Text that fails all three is malformed.
    case json_type::number: {
      std::int64_t i;
      if (!v.get_int64().get(i)) return w.i64(s, i);
      std::uint64_t u;
      if (!v.get_uint64().get(u)) return w.f64(s, static_cast<double>(u));
      double d;
      if (!v.get_double().get(d)) return w.f64(s, d);
      return kLite3InvalidArgument;
    }
    case json_type::string: {
      std::string_view text;
      if (v.get_string().get(text)) return kLite3InvalidArgument;
      return w.string(s, text);
    }
    case json_type::object:
    case json_type::array: {
      const bool object = type == json_type::object;
      std::size_t child = 0;
      const int r = object ? w.object(s, &child) : w.array(s, &child);
      if (r != 0) return r;
      if (level >= kLite3MaxNesting) return kLite3InvalidArgument;
      return od_children(w, v, object, child, level + 1);
    }
  }
  return kLite3InvalidArgument;
}

// A template because the root is an on-demand document while nested containers are on-demand
// values; both offer get_object and get_array. `object` is passed in since the caller has already
// asked for the type.
template <typename Container>
int od_members(Writer& w, Container& c, bool object, std::size_t container, int level) {
  if (object) {
    simdjson::ondemand::object obj;
    if (c.get_object().get(obj)) return kLite3InvalidArgument;
    for (auto field : obj) {
      std::string_view key;
      simdjson::ondemand::value value;
      // Unescapes the name into the parser's own buffer; the view stays usable while the value
      // below it is being written.
      if (field.unescaped_key().get(key)) return kLite3InvalidArgument;
      if (field.value().get(value)) return kLite3InvalidArgument;
      if (int rc = od_value(w, Slot{container, true, key}, value, level); rc != 0) return rc;
    }
  } else {
    simdjson::ondemand::array arr;
    if (c.get_array().get(arr)) return kLite3InvalidArgument;
    for (auto item : arr) {
      simdjson::ondemand::value value;
      if (item.get(value)) return kLite3InvalidArgument;
      if (int rc = od_value(w, Slot{container, false, {}}, value, level); rc != 0) return rc;
    }
  }
  return 0;
}

// Non-template bridge that can be declared ahead of od_value, which closes the recursion between
// od_value and od_members.
int od_children(Writer& w, simdjson::ondemand::value v, bool object, std::size_t container,
                int level) {
  return od_members(w, v, object, container, level);
}

}  // namespace

// Kept behind a pointer so that its address survives a move of the reader: `root` refers to the
// document inside `dom` and would dangle if the parser itself were moved. `od_text` likewise has
// to outlive the on-demand iteration over it.
struct Lite3JsonReader::State {
  simdjson::dom::parser dom;
  simdjson::dom::element root;
  // Set only by a successful parse; build refuses to run without it.
  bool parsed = false;
  bool on_demand = false;
  simdjson::ondemand::parser od;
  simdjson::padded_string od_text;
};

Lite3JsonReader::Lite3JsonReader() : state_(std::make_unique<State>()) {}
Lite3JsonReader::~Lite3JsonReader() = default;
// Moving hands over the State pointer, so a moved-from reader has none and must be assigned a new
// one before parse or build is called.
Lite3JsonReader::Lite3JsonReader(Lite3JsonReader&&) noexcept = default;
Lite3JsonReader& Lite3JsonReader::operator=(Lite3JsonReader&&) noexcept = default;

// Prepares the text for build; it may be released afterwards, as both routes keep their own copy
// of what they need. A result of 0 is final only on the DOM route. On the on-demand route nothing
// has been examined yet, so malformed text can still be refused by build.
int Lite3JsonReader::parse(std::string_view text) {
  State& r = *state_;
  // Cleared first so that after a failed parse build returns an error instead of using the root of
  // an earlier text.
  r.parsed = false;
  r.on_demand = false;
  auto result = r.dom.parse(text.data(), text.size());
  // The DOM reports a number it cannot represent and a malformed one alike. Both are deferred: the
  // on-demand walk either reads the number as a real or rejects it. The copy supplies the padding
  // that parser requires.
  if (result.error() == simdjson::NUMBER_ERROR) {
    r.od_text = simdjson::padded_string(text);
    r.on_demand = true;
    r.parsed = true;
    return 0;
  }
  if (result.error()) return kLite3InvalidArgument;
  r.root = result.value_unsafe();
  r.parsed = true;
  return 0;
}

// Writes the parsed text as a fresh document whose root container sits at offset 0. The parsed
// state is not used up, so build may be called again, for instance with a larger buffer; the
// on-demand route then iterates over its text anew.
int Lite3JsonReader::build(std::uint8_t* buf, std::size_t* used, std::size_t cap) {
  State& r = *state_;
  if (!r.parsed) return kLite3InvalidArgument;
  Writer w{buf, used, cap};
  if (!r.on_demand) {
    const auto type = r.root.type();
    if (type == simdjson::dom::element_type::OBJECT) {
      if (int rc = lite3_init_object(buf, used, cap); rc != 0) return rc;
    } else if (type == simdjson::dom::element_type::ARRAY) {
      if (int rc = lite3_init_array(buf, used, cap); rc != 0) return rc;
    } else {
      // A document's root has to be a container, so a bare 5 or "x" is refused even though it is
      // valid JSON.
      return kLite3InvalidArgument;
    }
    // Offset 0 is the root just initialised, and 1 is the level of containers directly inside it.
    return dom_children(w, r.root, 0, 1);
  }
  simdjson::ondemand::document doc;
  if (r.od.iterate(r.od_text).get(doc)) return kLite3InvalidArgument;
  simdjson::ondemand::json_type type;
  if (doc.type().get(type)) return kLite3InvalidArgument;
  const bool object = type == simdjson::ondemand::json_type::object;
  if (object) {
    if (int rc = lite3_init_object(buf, used, cap); rc != 0) return rc;
  } else if (type == simdjson::ondemand::json_type::array) {
    if (int rc = lite3_init_array(buf, used, cap); rc != 0) return rc;
  } else {
    return kLite3InvalidArgument;
  }
  if (int rc = od_members(w, doc, object, 0, 1); rc != 0) return rc;
  // Anything after the root value is an error.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return kLite3InvalidArgument;
  return 0;
}

int lite3_parse_json_text(std::uint8_t* buf, std::size_t* used, std::size_t cap,
                          std::string_view text) {
  Lite3JsonReader reader;
  if (int rc = reader.parse(text); rc != 0) return rc;
  return reader.build(buf, used, cap);
}

// Same conversion as lite3_parse_json_text with the text as the first argument.
int lite3_encode_json_text(std::string_view text, std::uint8_t* buf, std::size_t* used,
                           std::size_t cap) {
  return lite3_parse_json_text(buf, used, cap, text);
}

// --- Lite3 to JSON ----------------------------------------------------------

void lite3_append_base64(const std::uint8_t* data, std::size_t n, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // The pointer is taken only after the resize, which may move the string.
  const std::size_t start = out.size();
  out.resize(start + 4 * ((n + 2) / 3));
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  // One or two bytes are left and the missing ones count as zero bits. For 4D 61, v is 4D6100, the
  // three sextets are 19, 22 and 4, and the output is TWE=. A single left-over byte gives two
  // characters and two equals signs.
  if (i < n) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{data[i + 1]} << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

namespace {

struct Member {
  // The name's first eight bytes, big-endian and padded with zeros: names
  // that differ there are ordered by it alone.
  std::uint64_t prefix;
  // Points into the document and is not a copy, so the document must stay in place while the
  // object is being written.
  const char* key;
  std::uint32_t size;
  // Offset of the value's type byte; it fits 32 bits because container refuses documents longer
  // than kLite3MaxSize.
  std::uint32_t value;
};

// Swapping the bytes puts the first one on top, so comparing integers compares the names: "ab"
// gives 6162000000000000 and "abc" gives 6162630000000000. Names hold no NUL, so the zero padding
// sorts a shorter name before its extensions. The copy stops at `size` to stay within the name.
std::uint64_t name_prefix(const char* key, std::uint32_t size) {
  std::uint64_t w = 0;
  std::memcpy(&w, key, std::min<std::uint32_t>(size, 8));
  return __builtin_bswap64(w);
}

// The writer's member buffer, used as a stack of one range per open
// object: a run on the caller's stack, on the heap only for documents with
// more open members than that.
class MemberStack {
 public:
  MemberStack() = default;
  // A copy would take over data_, which may point at the other object's inline_ array.
  MemberStack(const MemberStack&) = delete;
  MemberStack& operator=(const MemberStack&) = delete;

  Member* begin() { return data_; }
  std::size_t size() const { return size_; }
  Member& operator[](std::size_t i) { return data_[i]; }
  // Only moves the end mark. It is used to drop a finished range from the top; raising it would
  // expose entries that were never set.
  void resize(std::size_t n) { size_ = n; }
  void push_back(const Member& m) {
    if (size_ == cap_) grow();
    data_[size_++] = m;
  }

 private:
  static constexpr std::size_t kInline = 64;
  // Doubles the room, 64 to 128 first. The entries must be copied before heap_ is replaced,
  // because data_ may point at the block that the assignment frees. Pointers into the stack do not
  // survive this, which is why callers hold indexes.
  void grow() {
    auto bigger = std::make_unique<Member[]>(2 * cap_);
    std::memcpy(bigger.get(), data_, size_ * sizeof(Member));
    heap_ = std::move(bigger);
    data_ = heap_.get();
    cap_ *= 2;
  }
  Member inline_[kInline];
  std::unique_ptr<Member[]> heap_;
  Member* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t cap_ = kInline;
};

// Writes a container as JSON text, or with Emit false only checks that it
// could be written: the same walk and the same checks, without the text.
template <bool Emit>
class JsonWriter {
 public:
  JsonWriter(const std::uint8_t* buf, std::size_t len, bool pretty, std::string* out, MemberStack& members)
      : buf_(buf), len_(len), pretty_(pretty), out_(out), members_(members) {}

  // Checks everything lite3_validate_tree checks while it writes, so the
  // per-message path reads the document once.
  int container(std::size_t ofs, int level) {
    // The length is compared with the node size before the subtraction, which would otherwise wrap
    // for a short buffer and let a wild offset through. The alignment is tested on the address,
    // not the offset, so the buffer's own start counts too.
    if (level >= kLite3MaxNesting || len_ > kLite3MaxSize || len_ < kLite3NodeSize ||
        ofs > len_ - kLite3NodeSize || (reinterpret_cast<std::uintptr_t>(buf_ + ofs) & 3u) != 0)
      return kLite3InvalidArgument;
    const bool object = buf_[ofs] == static_cast<std::uint8_t>(Lite3Type::Object);
    Lite3Iter it;
    if (int rc = lite3_iter_start(buf_, len_, ofs, &it); rc != 0) return rc;
    if (!object) {
      put('[');
      bool first = true;
      for (;;) {
        std::size_t v = 0;
        const int r = lite3_iter_step(buf_, len_, &it, nullptr, &v);
        // The iterator reports failure as a negated code; it is turned back into the positive form
        // used by the rest of the interface.
        if (r < 0) return -r;
        if (r == 0) break;
        // The budget starts at the document length and is shared by the whole tree, since an item
        // takes up at least one byte. Without it, entries that lead to the same container again
        // and again could multiply the work far beyond the document's size. With 96 bytes, 96
        // items pass and the 97th is refused.
        if (budget_-- == 0) return kLite3InvalidArgument;
        separator(first, level);
        first = false;
        if (int rc = value(v, level); rc != 0) return rc;
      }
      close(']', first, level);
      return 0;
    }
    // The loop below leaves only by returning, so the check form never reaches the sort and puts
    // nothing on the member stack. Visiting in stored order is enough for a yes or no, but a
    // document with several defects may yield a different code here than in the writer.
    if constexpr (!Emit) {
      // Names in any order: each is checked as the writer would check it.
      for (;;) {
        Lite3KeyRef key{};
        std::size_t v = 0;
        const int r = lite3_iter_step(buf_, len_, &it, &key, &v);
        if (r < 0) return -r;
        if (r == 0) return 0;
        const std::size_t k = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(key.key) - buf_);
        // The name has to start before its value and the byte just before the value has to be its
        // terminating NUL, which keeps the name's text from running into the value. Testing k
        // against v first also excludes v = 0, where v - 1 would wrap.
        if (budget_-- == 0 || k >= v || buf_[v - 1] != 0) return kLite3InvalidArgument;
        if (!is_valid_utf8({key.key, key.size})) return kLite3Io;
        if (int rc = value(v, level); rc != 0) return rc;
      }
    }
    // Members come in hash order; the output wants name order. The shared
    // member buffer is used as a stack, one range per open object.
    const std::size_t start = members_.size();
    for (;;) {
      Lite3KeyRef key{};
      std::size_t v = 0;
      const int r = lite3_iter_step(buf_, len_, &it, &key, &v);
      // Drops this object's own range before returning, leaving the ranges of the enclosing
      // objects as they were.
      if (r < 0) return members_.resize(start), -r;
      if (r == 0) break;
      const std::size_t k = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(key.key) - buf_);
      if (budget_-- == 0 || k >= v || buf_[v - 1] != 0) return members_.resize(start), kLite3InvalidArgument;
      members_.push_back(Member{name_prefix(key.key, key.size), key.key, key.size, static_cast<std::uint32_t>(v)});
    }
    const std::size_t end = members_.size();
    // The pointers are formed only now, after the last push_back, as growth moves the entries.
    // Equal prefixes fall back to a bytewise comparison, and when one name is the start of the
    // other the shorter goes first.
    std::sort(members_.begin() + start, members_.begin() + end,
              [](const Member& a, const Member& b) {
                if (a.prefix != b.prefix) return a.prefix < b.prefix;
                const int c = std::memcmp(a.key, b.key, std::min(a.size, b.size));
                return c != 0 ? c < 0 : a.size < b.size;
              });
    put('{');
    int rc = 0;
    const std::string_view colon = pretty_ ? std::string_view(": ", 2) : std::string_view(":", 1);
    for (std::size_t i = start; i < end; ++i) {
      // Taken by copy because writing a nested object pushes onto the same stack and may move its
      // storage.
      const Member m = members_[i];
      separator(i == start, level);
      // The first call takes names that need no escaping and adds the colon in one go. When it
      // declines, the escaping form starts from the same place and the colon is added separately,
      // so a declined call must leave the output unchanged.
      if (!append_plain_json_string(*out_, {m.key, m.size}, colon)) {
        if (!append_escaped_json_string(*out_, {m.key, m.size}, JsonStringBytes::Utf8Only)) {
          rc = kLite3Io;
          break;
        }
        out_->append(colon);
      }
      rc = value(m.value, level);
      if (rc != 0) break;
    }
    // Done on failure as well, so the enclosing object finds its own range on top again.
    members_.resize(start);
    if (rc == 0) close('}', start == end, level);
    return rc;
  }

 private:
  // Does nothing in the check form, where out_ is null; the Emit tests in the other helpers serve
  // the same purpose.
  void put(char c) {
    if constexpr (Emit) out_->push_back(c);
  }
  void put(const char* s, std::size_t n) {
    if constexpr (Emit) out_->append(s, n);
  }
  // A number written straight into the output's room for it.
  template <typename Write>
  void put_number(Write write) {
    // The writer reports where the number ends and the string is cut there, so the unused part of
    // the reserved room never becomes text. The position is kept as an offset because making room
    // may move the string.
    const std::size_t at = out_->size();
    out_->resize_and_overwrite(at + kJsonNumberBufferSize,
                               [&](char* p, std::size_t) { return static_cast<std::size_t>(write(p + at) - p); });
  }
  void indent(int level) {
    out_->push_back('\n');
    out_->append(static_cast<std::size_t>(2 * level), ' ');
  }
  void separator(bool first, int level) {
    if constexpr (Emit) {
      if (!first) out_->push_back(',');
      // Items sit one level deeper than their brackets: in the root, at level 0, they are indented
      // by two spaces.
      if (pretty_) indent(level + 1);
    }
  }
  void close(char c, bool empty, int level) {
    if constexpr (Emit) {
      // An empty container stays on one line as [] or {}; otherwise the closing bracket lines up
      // with the line that opened it.
      if (pretty_ && !empty) indent(level);
      out_->push_back(c);
    }
  }

  int value(std::size_t v, int level) {
    const std::uint8_t* p = buf_ + v;  // bounds checked by the iterator
    switch (static_cast<Lite3Type>(p[0])) {
      case Lite3Type::Null: put("null", 4); return 0;
      case Lite3Type::Bool:
        // A stored byte other than zero counts as true.
        if (p[1]) put("true", 4);
        else put("false", 5);
        return 0;
      case Lite3Type::I64: {
        if constexpr (Emit) {
          std::int64_t x;
          // Copied rather than read through a pointer, since the payload follows a one-byte type
          // and need not be aligned.
          std::memcpy(&x, p + 1, 8);
          put_number([x](char* at) { return write_json_int(at, x); });
        }
        return 0;
      }
      case Lite3Type::F64: {
        double x;
        std::memcpy(&x, p + 1, 8);
        // JSON has no notation for infinities and NaN, so such a real makes the whole conversion
        // fail.
        if (!std::isfinite(x)) return kLite3Io;
        if constexpr (Emit) put_number([x](char* at) { return write_json_double(at, x); });
        return 0;
      }
      // Four length bytes follow the type, then the data. The text is an ordinary JSON string, so
      // reading it back gives a String value and not Bytes. The base64 alphabet needs no escaping.
      case Lite3Type::Bytes: {
        if constexpr (Emit) {
          std::uint32_t n;
          std::memcpy(&n, p + 1, 4);
          out_->push_back('"');
          lite3_append_base64(p + 5, n, *out_);
          out_->push_back('"');
        }
        return 0;
      }
      case Lite3Type::String: {
        std::uint32_t n;
        std::memcpy(&n, p + 1, 4);
        // The stored length includes the final NUL: "hi" has n = 3 and yields two characters. Zero
        // is excluded first, since n - 1 would wrap.
        if (n < 1 || p[5 + n - 1] != 0) return kLite3InvalidArgument;
        const std::string_view text(reinterpret_cast<const char*>(p + 5), n - 1);
        if constexpr (Emit) {
          if (!append_json_string(*out_, text, JsonStringBytes::Utf8Only)) return kLite3Io;
        } else if (!is_valid_utf8(text)) {
          return kLite3Io;
        }
        return 0;
      }
      case Lite3Type::Object:
      // The nested offset gets the full bounds, alignment and depth checks at the top of
      // container.
      case Lite3Type::Array: return container(v, level + 1);
      default: return kLite3InvalidArgument;
    }
  }

  const std::uint8_t* buf_;
  // Must stay declared ahead of budget_, whose initialiser reads it.
  std::size_t len_;
  bool pretty_;
  std::string* out_;
  MemberStack& members_;
  std::size_t budget_ = len_;  // items in the whole tree; see lite3_validate_tree
};

// Returns a malloc'ed, NUL-terminated copy to be freed with lite3_release, or null on failure.
// `code` may be null and is set either way; `text_len` is required, leaves out the NUL and is
// written only on success.
char* decode(const std::uint8_t* buf, std::size_t len, std::size_t ofs, bool pretty,
             std::size_t* text_len, int* code) {
  std::string text;
  int rc = lite3_append_json(buf, len, ofs, pretty, text);
  char* out = nullptr;
  if (rc == 0) {
    out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) rc = kLite3Io;
  }
  if (code) *code = rc;
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  *text_len = text.size();
  return out;
}

}  // namespace

// Appends after whatever `out` already holds. On failure the string is cut back to that earlier
// content, so no partial JSON remains.
int lite3_append_json(const std::uint8_t* buf, std::size_t len, std::size_t ofs, bool pretty,
                      std::string& out) {
  MemberStack members;
  const std::size_t mark = out.size();
  JsonWriter<true> w(buf, len, pretty, &out, members);
  const int rc = w.container(ofs, 0);
  if (rc != 0) out.resize(mark);
  return rc;
}

// Needs no output string: in the check form the writer never touches it.
int lite3_check_json(const std::uint8_t* buf, std::size_t len, std::size_t ofs) {
  MemberStack members;
  JsonWriter<false> w(buf, len, false, nullptr, members);
  return w.container(ofs, 0);
}

char* lite3_decode_to_json_text(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                                std::size_t* text_len, int* code) {
  return decode(buf, len, ofs, false, text_len, code);
}

char* lite3_decode_to_pretty_json_text(const std::uint8_t* buf, std::size_t len, std::size_t ofs,
                                       std::size_t* text_len, int* code) {
  return decode(buf, len, ofs, true, text_len, code);
}

// Pairs with the malloc in decode; the text must not go through delete.
void lite3_release(char* text) { std::free(text); }

// --- JSON to Lite3 in the stored form ---------------------------------------

struct Lite3SortedWriter::Member {
  // Name and value refer to the parsed DOM document, so its parser must be kept alive and must not
  // parse again during the walk.
  std::string_view name;
  simdjson::dom::element value;
  std::uint32_t order;  // place in the text, so the last of a repeated name wins
};

Lite3SortedWriter::Lite3SortedWriter() = default;
Lite3SortedWriter::~Lite3SortedWriter() = default;
Lite3SortedWriter::Lite3SortedWriter(Lite3SortedWriter&&) noexcept = default;
Lite3SortedWriter& Lite3SortedWriter::operator=(Lite3SortedWriter&&) noexcept = default;

// Writes the children of `value` into the container at `ofs`, which must already exist. `json` may
// be null; otherwise the text is appended to it. Meanwhile json_at_ marks the end of the real text
// and the string itself may be longer, so the final resize removes the surplus. After a failure
// the text written so far stays in `json`.
int Lite3SortedWriter::write_children(std::uint8_t* buf, std::size_t* used, std::size_t ofs, std::size_t cap,
                                      int level, const simdjson::dom::element& value, std::string* json) {
  buf_ = buf;
  used_ = used;
  cap_ = cap;
  json_ = json;
  nul_name_ = {};
  nul_at_ = 0;
  members_.clear();
  if (json_) json_at_ = json_->size();
  const int rc = children(value, ofs, level);
  if (json_) json_->resize(json_at_);
  return rc;
}

// Grows to the largest of what is needed, twice the present size, and 256, so that many small
// writes cause few moves. With size 256, json_at_ 250 and n = 20 the string becomes 512 bytes.
void Lite3SortedWriter::grow_json(std::size_t n) {
  // The bytes past json_at_ are only ever written before they are read.
  json_->resize_and_overwrite(std::max({json_at_ + n, 2 * json_->size(), std::size_t{256}}),
                              [](char*, std::size_t size) { return size; });
}

bool Lite3SortedWriter::json_string(std::string_view text) {
  if (text.size() <= kJsonStringInPlace) {
    char* end = write_json_string(json_room(json_string_room(text.size())), text, JsonStringBytes::Utf8Only);
    if (end) json_done(end);
    return end != nullptr;
  }
  // The appending form adds at the string's real end, so the surplus past json_at_ has to go
  // first, or its leftover bytes would land in the middle of the text.
  json_->resize(json_at_);
  const bool written = append_json_string(*json_, text, JsonStringBytes::Utf8Only);
  json_at_ = json_->size();
  return written;
}

void Lite3SortedWriter::json_put(char c) {
  char* p = json_room(1);
  *p = c;
  json_done(p + 1);
}

// Writes a container's children to the document and, if wanted, to the text. Object members go in
// name order, so {"b":1,"a":2} and {"a":2,"b":1} lead to the same sequence of puts.
int Lite3SortedWriter::children(const simdjson::dom::element& e, std::size_t container, int level) {
  if (e.type() == simdjson::dom::element_type::ARRAY) {
    simdjson::dom::array arr;
    if (e.get_array().get(arr)) return kLite3InvalidArgument;
    if (json_) json_put('[');
    bool first = true;
    for (auto item : arr) {
      if (json_ && !first) json_put(',');
      first = false;
      if (int rc = value(item, container, {}, false, level); rc != 0) return rc;
    }
    if (json_) json_put(']');
    return 0;
  }
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return kLite3InvalidArgument;
  // The buffer is a stack, one range per open object.
  const std::size_t start = members_.size();
  std::uint32_t order = 0;
  for (auto field : obj) members_.push_back(Member{field.key, field.value, order++});
  const std::size_t end = members_.size();
  std::sort(members_.begin() + static_cast<std::ptrdiff_t>(start),
            members_.begin() + static_cast<std::ptrdiff_t>(end), [](const Member& a, const Member& b) {
              // Most names differ in their first byte: no call for those.
              if (!a.name.empty() && !b.name.empty() && a.name[0] != b.name[0]) {
                // Compared as unsigned bytes to agree with the full comparison below; with a
                // signed char, UTF-8 lead bytes would sort before ASCII.
                return static_cast<unsigned char>(a.name[0]) < static_cast<unsigned char>(b.name[0]);
              }
              const int c = a.name.compare(b.name);
              return c != 0 ? c < 0 : a.order < b.order;
            });
  if (json_) json_put('{');
  int rc = 0;
  bool first = true;
  for (std::size_t i = start; i < end; ++i) {
    // Equal names are adjacent, in text order, and all but the last are passed over.
    // {"a":1,"b":2,"a":3} sorts to a:1, a:3, b:2 and is written as a:3, b:2. Because entries are
    // skipped, `first` rather than the index decides about the comma.
    if (i + 1 < end && members_[i + 1].name == members_[i].name) continue;
    const Member m = members_[i];  // the buffer may grow below
    // Names in a document end at their first NUL, so "a" followed by NUL and "b" would be stored
    // as plain "a" and could collide with it. The name and the NUL's position are kept for the
    // caller to report; the name is a view into the DOM.
    if (const void* nul = std::memchr(m.name.data(), 0, m.name.size())) {
      nul_name_ = m.name;
      nul_at_ = static_cast<std::size_t>(static_cast<const char*>(nul) - m.name.data());
      rc = kLite3InvalidArgument;
      break;
    }
    if (json_ && m.name.size() <= kJsonStringInPlace) {
      // ,"name": in one piece of room.
      char* p = json_room(json_string_room(m.name.size()) + 2);
      if (!first) *p++ = ',';
      if (char* q = write_json_string(p, m.name, JsonStringBytes::Utf8Only)) p = q;
      *p++ = ':';
      json_done(p);
    } else if (json_) {
      // Long names take the general string path, with the comma and colon put separately.
      if (!first) json_put(',');
      (void)json_string(m.name);
      json_put(':');
    }
    first = false;
    rc = value(m.value, container, m.name, true, level);
    if (rc != 0) break;
  }
  // Releases this object's range whether or not its members succeeded.
  members_.resize(start);
  if (rc == 0 && json_) json_put('}');
  return rc;
}

// Writes the text before the document entry, so a failing put can leave text for a value the
// document lacks. For a container only the put comes first, and its brackets are written by
// children.
int Lite3SortedWriter::value(const simdjson::dom::element& e, std::size_t container, std::string_view name,
                             bool member, int level) {
  using simdjson::dom::element_type;
  Writer w{buf_, used_, cap_};
  const Slot s{container, member, name};
  auto json_word = [&](std::string_view word) {
    char* p = json_room(word.size());
    std::memcpy(p, word.data(), word.size());
    json_done(p + word.size());
  };
  switch (e.type()) {
    case element_type::NULL_VALUE:
      if (json_) json_word("null");
      return w.null(s);
    case element_type::BOOL: {
      const bool b = e.get_bool().value_unsafe();
      if (json_) json_word(b ? "true" : "false");
      return w.boolean(s, b);
    }
    case element_type::INT64: {
      const std::int64_t x = e.get_int64().value_unsafe();
      if (json_) json_done(write_json_int(json_room(kJsonNumberBufferSize), x));
      return w.i64(s, x);
    }
    case element_type::UINT64:
    case element_type::DOUBLE: {
      // Only integers above the signed range come as UINT64: they are reals.
      const double x = e.type() == element_type::UINT64 ? static_cast<double>(e.get_uint64().value_unsafe())
                                                        : e.get_double().value_unsafe();
      if (json_) json_done(write_json_double(json_room(kJsonNumberBufferSize), x));
      return w.f64(s, x);
    }
    case element_type::STRING: {
      const std::string_view text = e.get_string().value_unsafe();
      // Text that cannot be written as UTF-8 is refused before the entry is created.
      if (json_ && !json_string(text)) return kLite3Io;
      return w.string(s, text);
    }
    case element_type::OBJECT:
    case element_type::ARRAY: {
      std::size_t child = 0;
      const int r = e.type() == element_type::OBJECT ? w.object(s, &child) : w.array(s, &child);
      if (r != 0) return r;
      if (level >= kLite3MaxNesting) return kLite3InvalidArgument;
      return children(e, child, level + 1);
    }
  }
  return kLite3InvalidArgument;
}

namespace {

// Tells whether the number stops at p. In "-0.5", "-0e1" and "-01" it goes on after the zero, so
// these are left alone.
bool ends_number(const char* p, const char* end) {
  return p == end || !((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E');
}

// A "-0" at p that is a whole number, not the sign of an exponent.
bool negative_zero_at(const char* begin, const char* p, const char* end) {
  // In "1e-0" the minus belongs to the exponent. The test for the start of the text comes first,
  // so p[-1] is never read in front of it.
  return end - p >= 2 && p[1] == '0' && ends_number(p + 2, end) &&
         (p == begin || (p[-1] != 'e' && p[-1] != 'E'));
}

}  // namespace

// Rewrites a whole-number -0 as -0.0, because an integer zero cannot carry the sign and a real
// can. Returns true only when `out` holds the rewritten text; on false `out` is untouched and the
// original is to be used. `text` must not be a view of `out`, which is cleared before copying.
bool lite3_negative_zero_as_float(std::string_view text, std::string& out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // A quick look first: almost no text has such a number at all.
  bool candidate = false;
  // Jumps from one minus sign to the next and ignores quotes, so "-0" inside a string also counts
  // as a candidate. The slower pass below settles that.
  for (const char* p = begin; p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    if (negative_zero_at(begin, p, end)) {
      candidate = true;
      break;
    }
  }
  if (!candidate) return false;
  bool found = false;
  bool in_string = false;
  bool escaped = false;
  const char* run = begin;
  for (const char* p = begin; p < end; ++p) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (*p == '\\') {
        escaped = true;
      } else if (*p == '"') {
        in_string = false;
      }
      continue;
    }
    if (*p == '"') {
      in_string = true;
    } else if (*p == '-' && negative_zero_at(begin, p, end)) {
      if (!found) out.clear();
      found = true;
      // Copies the pending run up to and including "-0" and starts the next run behind it. For
      // [-0,1] this appends [-0 and then .0, and the tail ,1] follows after the loop, giving
      // [-0.0,1].
      out.append(run, p + 2);
      out.append(".0", 2);
      run = p + 2;
      ++p;
    }
  }
  if (found) out.append(run, end);
  return found;
}

}  // namespace tarnwick::core
