/*
 * Builds the command table and checks the text of values. The makers derive an argument's names
 * from its id, the chained setters adjust the temporary they are called on, and arg and subcommand
 * move finished pieces into their parent, so a tree grows from the leaves up. The check makers
 * wrap parse_unsigned and parse_float as functions that answer with a refusal reason, or with
 * nothing when the text is accepted. Lookups hand out pointers into the tree itself, so they
 * depend on its vectors staying unchanged.
 */
#include "cli/kit/command.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarnwick::cli::kit {

namespace {

std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; underscores stay, so create_size becomes
    // CREATE_SIZE.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string hyphenated(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

ValueCheck unsigned_check(std::uint64_t max) {
  // max is captured by value because the check outlives this call. The result is turned round: a
  // successful parse gives nullopt, and a refusal gives the text that parse_unsigned wrote.
  return [max](std::string_view text) -> std::optional<std::string> {
    std::string reason;
    if (parse_unsigned(text, max, &reason)) return std::nullopt;
    return reason;
  };
}

// The names an argument takes from its id: `--the-id` unless positional,
// THE_ID as its value unless a flag.
Arg named_from_id(Arg::Form form, std::string id) {
  Arg a;
  a.form = form;
  if (form != Arg::Form::Positional) a.long_name = hyphenated(id);
  if (form != Arg::Form::Flag) a.value_name = upper(id);
  // The id is moved last, since both derived names are read from it above.
  a.id = std::move(id);
  return a;
}

}  // namespace

Arg Arg::flag(std::string id) { return named_from_id(Form::Flag, std::move(id)); }
Arg Arg::option(std::string id) { return named_from_id(Form::Option, std::move(id)); }
Arg Arg::positional(std::string id) { return named_from_id(Form::Positional, std::move(id)); }

// These setters run on temporaries and return a reference to that same object. A chain has to end
// by moving into an Arg or a Command; a reference kept past the full expression would dangle.
Arg&& Arg::with_long(std::string name) && { long_name = std::move(name); return std::move(*this); }
Arg&& Arg::with_short(char c) && { short_name = c; return std::move(*this); }
Arg&& Arg::with_value_name(std::string name) && { value_name = std::move(name); return std::move(*this); }
Arg&& Arg::with_help(std::string text) && { help = std::move(text); return std::move(*this); }
Arg&& Arg::with_long_help(std::string text) && { long_help = std::move(text); return std::move(*this); }
Arg&& Arg::with_heading(std::string text) && { heading = std::move(text); return std::move(*this); }
Arg&& Arg::is_required() && { required = true; return std::move(*this); }
Arg&& Arg::is_multiple() && { multiple = true; return std::move(*this); }
Arg&& Arg::is_global() && { global = true; return std::move(*this); }
Arg&& Arg::is_last() && { last = true; return std::move(*this); }
Arg&& Arg::no_empty() && { allow_empty = false; return std::move(*this); }
Arg&& Arg::is_path() && { raw_bytes = true; return std::move(*this); }
Arg&& Arg::with_default(std::string value) && { default_value = std::move(value); return std::move(*this); }
// The two fields belong together: a bare option cannot take the next word as its value, so it
// needs a text to stand in.
Arg&& Arg::with_equals_only(std::string missing) && {
  require_equals = true;
  default_missing = std::move(missing);
  return std::move(*this);
}
Arg&& Arg::with_values(std::vector<std::string> words) && { possible_values = std::move(words); return std::move(*this); }
Arg&& Arg::with_check(ValueCheck c) && { check = std::move(c); return std::move(*this); }
// The id lists grow with each call, while the assigning setters above keep only the last value.
Arg&& Arg::requires_arg(std::string id) && { requires_ids.push_back(std::move(id)); return std::move(*this); }
Arg&& Arg::conflicts_with(std::string id) && { conflicts_ids.push_back(std::move(id)); return std::move(*this); }
Arg&& Arg::required_unless_present(std::string id) && { required_unless.push_back(std::move(id)); return std::move(*this); }
Arg&& Arg::with_hint(ValueHint h) && { hint = h; return std::move(*this); }

std::string Arg::display_name() const {
  if (form == Form::Positional) {
    std::string s = required ? "<" + value_name + ">" : "[" + value_name + "]";
    if (multiple) s += "...";
    return s;
  }
  std::string s = long_name.empty() ? std::string("-") + short_name : "--" + long_name;
  // The brackets show that the value may be left out: a value name WHEN gives --color[=<WHEN>]
  // here and --color <WHEN> for an ordinary option.
  if (form == Form::Option) s += require_equals ? "[=<" + value_name + ">]" : " <" + value_name + ">";
  return s;
}

Command&& Command::with_about(std::string text) && { about = std::move(text); return std::move(*this); }
Command&& Command::with_long_about(std::string text) && { long_about = std::move(text); return std::move(*this); }
Command&& Command::with_before_help(std::string text) && { before_help = std::move(text); return std::move(*this); }
Command&& Command::with_after_help(std::string text) && { after_help = std::move(text); return std::move(*this); }
Command&& Command::with_usage(std::string text) && { usage_override = std::move(text); return std::move(*this); }
Command&& Command::with_template(std::string text) && { help_template = std::move(text); return std::move(*this); }
Command&& Command::with_version(std::string text) && { version = std::move(text); return std::move(*this); }
Command&& Command::with_display_order(int order) && { display_order = order; return std::move(*this); }
Command&& Command::requires_subcommand() && { subcommand_required = true; return std::move(*this); }
Command&& Command::shows_help_when_empty() && { help_when_empty = true; return std::move(*this); }
Command&& Command::args_exclude_subcommands() && { args_conflict_with_subcommands = true; return std::move(*this); }
Command&& Command::arg(Arg a) && { args.push_back(std::move(a)); return std::move(*this); }
Command&& Command::subcommand(Command c) && { subcommands.push_back(std::move(c)); return std::move(*this); }

// Returns the first match in declaration order, or null. The pointer refers to an element of args
// and may dangle once that vector changes.
const Arg* Command::find_arg(std::string_view id) const {
  for (const Arg& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Searches direct children only, by exact name; a deeper path takes one call per level.
const Command* Command::find_subcommand(std::string_view n) const {
  for (const Command& c : subcommands) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

std::vector<const Command*> Command::display_subcommands() const {
  std::vector<const Command*> out;
  for (const Command& c : subcommands) out.push_back(&c);
  // Commands without an explicit order keep declaration order after the ordered ones.
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) {
    // A missing order counts as the largest int. With a unordered, b at 2 and c at 1, the result
    // is c, b, a; the stable sort keeps equal orders as declared.
    int oa = a->display_order.value_or(std::numeric_limits<int>::max());
    int ob = b->display_order.value_or(std::numeric_limits<int>::max());
    return oa < ob;
  });
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max,
                                            std::string* reason) {
  auto refuse = [&](const char* why) -> std::optional<std::uint64_t> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The test is on text, not digits, so an empty input and a lone "+" get different reasons.
  if (text.empty()) return refuse("cannot parse integer from empty string");
  if (digits.empty()) return refuse("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never passes max. For max 4294967295 and value 429496729,
    // a next digit 5 gives a limit of 429496729 and fits, while 6 gives 429496728 and overflows.
    if (value > (max - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  // Reported only after the whole text is scanned, so a bad character later in an overlong number
  // wins over the size reason.
  if (overflow) return refuse("number too large to fit in target type");
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  std::string word = lower(rest);
  // The sign was cut from rest, so it is read again from the full text.
  bool negative = !text.empty() && text.front() == '-';
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') { ++i; ++int_digits; }
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') { ++i; ++frac_digits; }
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, while "." and "e5" are
  // refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover text refuses the value, which keeps out forms strtod would take, such as hexadecimal
  // "0x10", where the scan stops at the x.
  if (i != rest.size()) return std::nullopt;
  // The grammar is checked above, so strtod reads exactly this text.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::vector<std::string> value_words(std::span<const std::string_view> words) {
  // The iterator-pair constructor copies each view into an owned string, so the result does not
  // depend on the storage behind words.
  return {words.begin(), words.end()};
}

ValueCheck check_u32() { return unsigned_check(std::numeric_limits<std::uint32_t>::max()); }
ValueCheck check_u64() { return unsigned_check(std::numeric_limits<std::uint64_t>::max()); }
// The limit follows the width of size_t on the target platform.
ValueCheck check_usize() { return unsigned_check(std::numeric_limits<std::size_t>::max()); }
// The parsed number is dropped and only acceptance counts, so inf and nan pass this check too.
ValueCheck check_f64() {
  return [](std::string_view text) -> std::optional<std::string> {
    if (parse_float(text)) return std::nullopt;
    return std::string("invalid float literal");
  };
}

}  // namespace tarnwick::cli::kit
