// The declarative command table: one tree of commands and arguments that
// drives parsing, record extraction, help pages and completion scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli::kit {

// What the completion scripts offer for an argument's value.
enum class ValueHint : std::uint8_t { None, DirPath, FilePath };

// Checks one value text; returns the reason it is refused, or nothing.
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

// One argument of a command. Built with the static makers and the chained
// setters below; the defaults follow the naming convention: id `create_size`
// gives `--create-size <CREATE_SIZE>`.
struct Arg {
  enum class Form : std::uint8_t { Flag, Option, Positional };

  std::string id;
  Form form = Form::Flag;
  std::string long_name;   // without the dashes; empty for positionals
  char short_name = 0;     // 0: none
  std::string value_name;  // DIR, COLOR ...
  std::string help;
  std::string long_help;   // shown by --help in place of help
  std::string heading;     // help section; empty: Options / Arguments
  bool required = false;
  bool multiple = false;        // repeatable option, or positional with several values
  bool global = false;          // accepted on every command below the one declaring it
  bool require_equals = false;  // value only as --opt=VALUE
  bool last = false;            // positional reachable only after "--"
  bool allow_empty = true;      // an empty value is accepted
  bool raw_bytes = false;       // a path: any bytes, not only valid UTF-8
  std::optional<std::string> default_value;
  std::optional<std::string> default_missing;  // value of a require-equals option given bare
  std::vector<std::string> possible_values;    // closed word set, in display order
  ValueCheck check;                            // refuses a value with a reason
  std::vector<std::string> requires_ids;       // each must be given along with this one
  std::vector<std::string> conflicts_ids;      // none may be given along with this one
  std::vector<std::string> required_unless;    // required unless one of these is given
  ValueHint hint = ValueHint::None;

  static Arg flag(std::string id);
  static Arg option(std::string id);
  static Arg positional(std::string id);

  Arg&& with_long(std::string name) &&;
  Arg&& with_short(char c) &&;
  Arg&& with_value_name(std::string name) &&;
  Arg&& with_help(std::string text) &&;
  Arg&& with_long_help(std::string text) &&;
  Arg&& with_heading(std::string text) &&;
  Arg&& is_required() &&;
  Arg&& is_multiple() &&;
  Arg&& is_global() &&;
  Arg&& is_last() &&;
  Arg&& no_empty() &&;
  Arg&& is_path() &&;
  Arg&& with_default(std::string value) &&;
  Arg&& with_equals_only(std::string default_missing) &&;
  Arg&& with_values(std::vector<std::string> words) &&;
  Arg&& with_check(ValueCheck check) &&;
  Arg&& requires_arg(std::string id) &&;
  Arg&& conflicts_with(std::string id) &&;
  Arg&& required_unless_present(std::string id) &&;
  Arg&& with_hint(ValueHint hint) &&;

  bool takes_value() const { return form != Form::Flag; }
  bool is_positional() const { return form == Form::Positional; }
  // "--size <SIZE>", "--one", "<NAMES>...", "[DATA]": how errors name it.
  std::string display_name() const;
};

// One command of the tree with its texts, arguments and subcommands.
struct Command {
  std::string name;
  std::string about;
  std::string long_about;
  std::string before_help;
  std::string after_help;
  std::string usage_override;  // fixed usage text in place of the generated one
  std::string help_template;   // root page template with {placeholders}
  std::string version;         // root only: enables -V/--version on every command
  std::optional<int> display_order;
  bool subcommand_required = false;
  bool help_when_empty = false;              // no words at all: show help, exit 2
  bool args_conflict_with_subcommands = false;  // once an argument is taken, words are not commands
  std::vector<Arg> args;
  std::vector<Command> subcommands;

  explicit Command(std::string n) : name(std::move(n)) {}

  Command&& with_about(std::string text) &&;
  Command&& with_long_about(std::string text) &&;
  Command&& with_before_help(std::string text) &&;
  Command&& with_after_help(std::string text) &&;
  Command&& with_usage(std::string text) &&;
  Command&& with_template(std::string text) &&;
  Command&& with_version(std::string text) &&;
  Command&& with_display_order(int order) &&;
  Command&& requires_subcommand() &&;
  Command&& shows_help_when_empty() &&;
  Command&& args_exclude_subcommands() &&;
  Command&& arg(Arg a) &&;
  Command&& subcommand(Command c) &&;

  const Arg* find_arg(std::string_view id) const;
  const Command* find_subcommand(std::string_view name) const;
  bool has_subcommands() const { return !subcommands.empty(); }
  // Subcommands sorted for display: explicit orders first, then declaration order.
  std::vector<const Command*> display_subcommands() const;
};

// The accepted words of a value enumeration, for Arg::with_values.
std::vector<std::string> value_words(std::span<const std::string_view> words);

// Value checks shared by the command-tree declarations.
ValueCheck check_u32();
ValueCheck check_u64();
ValueCheck check_usize();
ValueCheck check_f64();

// Decimal unsigned integer: optional "+", digits, nothing else; refusal reasons
// are the integer parser's usual texts.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max,
                                            std::string* reason = nullptr);
// Decimal float: sign, digits with optional point and exponent, or inf/infinity/nan.
std::optional<double> parse_float(std::string_view text);

// Long name of the automatic help and version flags, and the help command.
inline constexpr std::string_view kHelpCommand = "help";

}  // namespace tarnwick::cli::kit
