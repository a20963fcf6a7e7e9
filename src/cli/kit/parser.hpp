// Matching an argument list against the command table.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/kit/command.hpp"

namespace tarnwick::cli::kit {

// Why a parse did not produce matches. Help and version are outcomes too.
struct ParseFailure {
  enum class Kind : std::uint8_t {
    Help,         // requested: stdout, exit 0
    MissingHelp,  // shown in place of missing arguments: stderr, exit 2
    Version,      // requested: stdout, exit 0
    Usage,        // an argument error
  };
  Kind kind = Kind::Usage;
  std::string text;         // help page or version line, plain; for Usage the failure text
  std::string styled_text;  // the help page with terminal styling
  std::string message;      // Usage: the one-line description
};

// The failure text of a usage error:
// "error: <message>\n\nUsage: <usage>\n\nRun the command with --help for more information.\n".
ParseFailure usage_failure(std::string message, std::string_view usage_line);

// Values matched at one command level. Values are kept as the typed text; the
// typed getters read them back (the parser has already checked them).
class Matches {
 public:
  // True when the argument was given on the command line (defaults do not count).
  bool given(std::string_view id) const { return explicit_.contains(std::string(id)); }
  // A flag's state: given or not.
  bool flag(std::string_view id) const { return given(id); }
  // The single value (given or default), or nothing.
  std::optional<std::string> one(std::string_view id) const;
  // Every value in command-line order; empty when none.
  std::vector<std::string> all(std::string_view id) const;
  std::optional<std::uint64_t> unsigned_value(std::string_view id) const;
  std::optional<double> float_value(std::string_view id) const;

  const std::string& subcommand_name() const { return sub_name_; }
  Matches* subcommand() { return sub_.get(); }
  const Matches* subcommand() const { return sub_.get(); }
  // Hands the chosen subcommand's matches over to the caller.
  std::unique_ptr<Matches> take_subcommand() { sub_name_.clear(); return std::move(sub_); }

  // Used by the parser.
  void add(const std::string& id, std::string value, bool is_explicit);
  void set_default(const std::string& id, std::string value);
  void replace(const std::string& id, std::vector<std::string> values);
  void set_subcommand(std::string name, std::unique_ptr<Matches> sub);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::set<std::string> explicit_;
  std::string sub_name_;
  std::unique_ptr<Matches> sub_;
};

// Parses argv (program path first) against the tree. Global options end up in
// the root matches: single-valued ones with the innermost occurrence, repeatable
// ones with every value in order.
std::expected<Matches, ParseFailure> parse_args(const Command& root, const std::vector<std::string>& argv);

// The program name shown in usage lines: the last path component of argv[0].
std::string program_name(std::string_view argv0);
// "tarnwick pool create [OPTIONS] <NAMES>..." for the command path (root first).
std::string usage_line(const std::vector<const Command*>& path, std::string_view program);
// The global arguments visible at the end of a command path.
std::vector<const Arg*> globals_along(const std::vector<const Command*>& path);

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// A record extraction failure: its message only; the root adds the usage line.
struct ExtractError {
  std::string message;
};
template <typename T>
using Extracted = std::expected<T, ExtractError>;

// Extraction helpers for record fields (id = field name).
ExtractError missing_argument(std::string_view id);
Extracted<std::string> required_text(const Matches& m, std::string_view id);
Extracted<std::uint64_t> required_unsigned(const Matches& m, std::string_view id);

}  // namespace tarnwick::cli::kit
