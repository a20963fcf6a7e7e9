/*
 * Compiles message filters and decides whether a message passes them. A message arrives as JSON
 * text or as a stored payload, is put into the one value its reader owns, and the filter programs
 * then run over that value in list order until one of them settles the verdict. Because the reader
 * refills that value in place, the result of one read must be used before the next. Filters
 * stopped by the engine's depth or memory bounds leave their explanation in the reader's notices,
 * to be collected with take.
 */
#include "jq_filter/where.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace tarnwick::jq_filter {
using core::Error;
using core::ErrorKind;
using core::Result;

namespace {

constexpr std::string_view kExample = "Example: --where '.data.kind == \"ping\"'";

Error invalid_expression(std::string_view expression, const std::vector<std::string>& details) {
  std::string joined;
  for (const auto& d : details) {
    if (!joined.empty()) joined += "; ";
    joined += d;
  }
  return Error(ErrorKind::Usage)
      .with_message("invalid filter expression")
      .with_hint(fmt::format("Failed to parse/compile `{}`.\nDetails: {}\n{}", expression, joined, kExample));
}

// Fills `target` from a parsed element, reusing the storage it already has.
bool assign_from(JqValue& target, simdjson::dom::element el, int depth) {
  using T = simdjson::dom::element_type;
  // The outermost value has depth 0 and scalars count too, so 513 nested arrays are accepted when
  // the innermost is empty and refused when it holds a number.
  if (depth > kMaxInputDepth) return false;
  switch (el.type()) {
    case T::NULL_VALUE: target = JqValue::null(); return true;
    case T::BOOL: target = JqValue::boolean(el.get_bool().value_unsafe()); return true;
    case T::INT64: target = JqValue::integer(el.get_int64().value_unsafe()); return true;
    case T::UINT64: target = JqValue::integer(el.get_uint64().value_unsafe()); return true;
    case T::DOUBLE: target = JqValue::floating(el.get_double().value_unsafe()); return true;
    case T::STRING: {
      std::string_view s = el.get_string().value_unsafe();
      target.reuse_string().assign(s.data(), s.size());
      return true;
    }
    case T::ARRAY: {
      simdjson::dom::array arr = el.get_array().value_unsafe();
      auto& out = target.reuse_array();
      std::size_t n = 0;
      for (simdjson::dom::element child : arr) {
        // Slots left from the last message are overwritten first and new ones appended only when
        // they run out: with 3 old slots and 5 elements, two are added.
        if (n == out.size()) out.emplace_back();
        if (!assign_from(out[n], child, depth + 1)) return false;
        ++n;
      }
      // Drops what a longer earlier array left behind; without it old elements would show up in
      // this message.
      out.resize(n);
      return true;
    }
    case T::OBJECT: {
      simdjson::dom::object obj = el.get_object().value_unsafe();
      auto& out = target.reuse_object();
      std::size_t n = 0;
      bool sorted = true;
      for (auto field : obj) {
        if (n == out.size()) out.emplace_back();
        out[n].first.assign(field.key.data(), field.key.size());
        if (!assign_from(out[n].second, field.value, depth + 1)) return false;
        // The test is strict, so a repeated key also counts as unsorted: a, b, b sends the object
        // through the removal of duplicates below.
        if (n > 0 && !(out[n - 1].first < out[n].first)) sorted = false;
        ++n;
      }
      out.resize(n);
      if (!sorted) {
        // Document order differs from key order; a repeated key keeps its
        // last value, as the JSON reader elsewhere does.
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Walking backwards makes unique keep the last of equal keys, which the stable sort left
        // in document order. For b=1, a=2, b=3 the sort gives a=2, b=1, b=3; the kept a=2, b=3
        // gather at the end and the erase below removes the one slot in front.
        auto last = std::unique(out.rbegin(), out.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
        out.erase(out.begin(), last.base());
      }
      return true;
    }
  }
  return false;
}

}  // namespace

Error MessageValueReader::too_deep() {
  return Error(ErrorKind::Corrupt).with_message("message nests too deeply for a filter");
}

Result<WhereFilter> compile_where_filter(std::string_view expression) {
  auto program = Program::compile(expression);
  if (!program) return fail(invalid_expression(expression, program.error()));
  return WhereFilter{std::string(expression), std::move(*program)};
}

// Stops at the first expression that does not compile and returns its error alone; the order of
// the result is the order in which the filters are later run.
Result<std::vector<WhereFilter>> compile_where_filters(const std::vector<std::string>& expressions) {
  std::vector<WhereFilter> out;
  out.reserve(expressions.size());
  for (const auto& e : expressions) {
    auto f = compile_where_filter(e);
    if (!f) return fail(std::move(f.error()));
    out.push_back(std::move(*f));
  }
  return out;
}

// A cause is known by the expression's text and the outcome, so one filter can be told twice, once
// for depth and once for memory, while two filters with the same text share a notice.
void BoundNotices::note(const WhereFilter& filter, Program::Outcome outcome) {
  for (const auto& [expression, seen] : told_) {
    if (seen == outcome && expression == filter.expression) return;
  }
  told_.emplace_back(filter.expression, outcome);
  const std::string_view why = outcome == Program::Outcome::OutOfMemory ? kMemoryErrorText : kDepthErrorText;
  pending_.push_back(fmt::format("filter `{}` failed: {}; messages it fails on are not shown", filter.expression, why));
}

// Empties the queue but leaves told_ alone, so a cause already handed out does not return.
std::vector<std::string> BoundNotices::take() { return std::exchange(pending_, {}); }

Result<Verdict> judge_where_filters(const std::vector<WhereFilter>& filters, const JqValue& message,
                                    const RunLimits& limits, BoundNotices* notices) {
  for (const auto& f : filters) {
    bool any_true = false;
    std::string shown;
    // The callback returns false only for a non-boolean, which is how Stopped below comes to mean
    // that shown holds the offending value.
    auto outcome = f.filter.run(message, [&](const JqValue& v) {
      if (!v.is_bool()) {
        shown = format_jq_value(v);
        return false;
      }
      // A true does not end the run, since later outputs must be booleans too: true followed by 1
      // is a usage error and not a pass.
      any_true = any_true || v.as_bool();
      return true;
    }, nullptr, limits);
    switch (outcome) {
      case Program::Outcome::Stopped:
        return fail(Error(ErrorKind::Usage)
                        .with_message("filter expression must yield booleans")
                        .with_hint(fmt::format("Expression `{}` yielded non-boolean value: {}", f.expression, shown)));
      case Program::Outcome::Done:
        if (!any_true) return Verdict::NoMatch;
        break;
      // An error counts against the message even when the filter yielded true before it.
      case Program::Outcome::Failed: return Verdict::NoMatch;
      case Program::Outcome::TooDeep:
      case Program::Outcome::OutOfMemory:
        if (notices) notices->note(f, outcome);
        return Verdict::NoMatch;
      case Program::Outcome::DeadlinePassed: return Verdict::DeadlinePassed;
      case Program::Outcome::Cancelled: return Verdict::Cancelled;
    }
  }
  return Verdict::Pass;
}

Result<bool> apply_where_filters(const std::vector<WhereFilter>& filters, const JqValue& message) {
  auto verdict = judge_where_filters(filters, message, {}, nullptr);
  if (!verdict) return fail(std::move(verdict.error()));
  return *verdict == Verdict::Pass;
}

Result<bool> apply_where_filters(const std::vector<WhereFilter>& filters, const nlohmann::json& message) {
  if (filters.empty()) return true;
  auto value = jq_value_from_json(message);
  // A tree too deep to convert fails the filters without an error, as it does for text.
  if (!value) return false;
  return apply_where_filters(filters, *value);
}

struct MessageValueReader::Impl {
  simdjson::dom::parser parser;
  JqValue value;
  BoundNotices notices;
  simdjson::error_code parse_error = simdjson::SUCCESS;  // of the text that was not JSON
  // Whether `value` has the shape of a stored message (read from a payload).
  bool message_shape = false;
};

MessageValueReader::MessageValueReader() : impl_(std::make_unique<Impl>()) {}
MessageValueReader::~MessageValueReader() = default;

std::expected<const JqValue*, MessageValueReader::Fault> MessageValueReader::parse(std::string_view json) {
  auto doc = impl_->parser.parse(json.data(), json.size());
  if (doc.error() == simdjson::DEPTH_ERROR) return std::unexpected(Fault::TooDeep);
  if (doc.error()) {
    impl_->parse_error = doc.error();
    return std::unexpected(Fault::NotJson);
  }
  // assign_from may leave any shape behind. An object such as {"a":1,"b":{"c":2},"d":3,"e":4}
  // would pass the size checks in the payload read, which would then store its values under the
  // wrong keys.
  impl_->message_shape = false;
  if (!assign_from(impl_->value, doc.value_unsafe(), 0)) {
    // A conversion that gave up midway can leave old slots and unsorted keys, so the partial tree
    // is discarded.
    impl_->value = JqValue::null();
    return std::unexpected(Fault::TooDeep);
  }
  return &impl_->value;
}

Result<const JqValue*> MessageValueReader::read(std::string_view json) {
  auto value = parse(json);
  if (value) return *value;
  if (value.error() == Fault::TooDeep) return fail(too_deep());
  return fail(not_json());
}

Error MessageValueReader::not_json() const {
  return Error(ErrorKind::Corrupt)
      .with_message("message is not valid JSON")
      .with_json_source(simdjson::error_message(impl_->parse_error));
}

const JqValue& MessageValueReader::read(const PayloadMessage& m) {
  // {"data":…,"meta":{"tags":[…]},"seq":…,"time":"…"}, in key order, the
  // storage of the last message reused.
  JqValue& value = impl_->value;
  // Filters only read their input, so the last message's value keeps its
  // shape and only the values are set again; the shape is checked anyway.
  auto object_of = [](const JqValue& v, std::size_t n) { return !v.is_lite3() && v.is_object() && v.as_obj().size() == n; };
  // Entries are addressed by position below, so the shape must be the four sorted keys with one
  // member under meta.
  if (!impl_->message_shape || !object_of(value, 4) || !object_of(value.as_obj()[1].second, 1)) {
    JqValue::Object root(4);
    root[0].first = "data";
    root[1].first = "meta";
    root[1].second = JqValue::object({{"tags", JqValue()}});
    root[2].first = "seq";
    root[3].first = "time";
    value = JqValue::object(std::move(root));
    impl_->message_shape = true;
  }
  JqValue::Object& root = value.as_obj();
  root[0].second.reuse_lite3(m.payload, m.size, m.data);
  root[1].second.as_obj()[0].second.reuse_lite3(m.payload, m.size, m.tags);
  root[2].second = JqValue::integer(static_cast<Int128>(m.seq));
  root[3].second.reuse_string().assign(m.time);
  return value;
}

BoundNotices& MessageValueReader::notices() { return impl_->notices; }

Result<Verdict> judge_where_filters_on_text(const std::vector<WhereFilter>& filters, MessageValueReader& reader,
                                            std::string_view json, const RunLimits& limits) {
  // With no filters the text is not parsed at all, so even invalid JSON passes.
  if (filters.empty()) return Verdict::Pass;
  auto value = reader.parse(json);
  if (!value) {
    // Too deep to convert is like any run-time error: the message fails.
    if (value.error() == MessageValueReader::Fault::TooDeep) return Verdict::NoMatch;
    return fail(reader.not_json());
  }
  return judge_where_filters(filters, **value, limits, &reader.notices());
}

Result<Verdict> judge_where_filters_on_payload(const std::vector<WhereFilter>& filters, MessageValueReader& reader,
                                               const PayloadMessage& message, const RunLimits& limits) {
  if (filters.empty()) return Verdict::Pass;
  return judge_where_filters(filters, reader.read(message), limits, &reader.notices());
}

Result<bool> apply_where_filters_to_text(const std::vector<WhereFilter>& filters, MessageValueReader& reader,
                                         std::string_view json) {
  auto verdict = judge_where_filters_on_text(filters, reader, json);
  if (!verdict) return fail(std::move(verdict.error()));
  return *verdict == Verdict::Pass;
}

}  // namespace tarnwick::jq_filter
