/*
 * Matches an argument list against the command tree in one pass from left to right. A stack of
 * levels follows the commands entered so far, and each word is read as an option, a group of short
 * options, a subcommand or a positional by the innermost level. Values pass through one checking
 * and storing step; global ones are held aside until the end. A final step moves the globals to
 * the root, checks the rules between arguments and then fills in defaults. Errors, help and
 * version requests all stop the pass and return as a failure value.
 */
#include "cli/kit/parser.hpp"

#include <algorithm>

#include "cli/kit/help.hpp"

namespace tarnwick::cli::kit {

namespace {

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string join_parser_words(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

// One command level on the way down the tree.
struct Level {
  const Command* cmd;
  // Points at the root result or at a child held by its parent's matches. Children are allocated
  // on the heap, so the pointer stays good when ownership moves to the parent.
  Matches* matches;
  // Index among the ordinary positionals; the one marked as last is not counted.
  std::size_t next_positional = 0;
  // Set when a value is stored or a subcommand entered at this level. It can stop later words from
  // being taken as subcommands.
  bool took_arg = false;
};

// State of a single parse. It refers to the caller's tree and argument list, which must outlive
// it, and run() is meant to be called once because the level stack is not reset.
class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& argv)
      : root_(root), argv_(argv), program_(program_name(argv.empty() ? "" : argv[0])) {}

  std::expected<Matches, ParseFailure> run();

 private:
  using Fail = std::unexpected<ParseFailure>;

  std::vector<const Command*> path() const {
    std::vector<const Command*> p;
    for (const Level& l : levels_) p.push_back(l.cmd);
    return p;
  }
  Level& level() { return levels_.back(); }
  // The usage line is built from the levels entered so far, so an error inside a subcommand shows
  // that subcommand's usage.
  Fail usage_error(std::string message) const {
    return Fail(usage_failure(std::move(message), usage_line(path(), program_)));
  }
  // Renders both plain and styled text, leaving the choice to the caller. The path is a parameter
  // because the help word can name commands that were never entered.
  Fail help(bool long_help, bool missing, std::vector<const Command*> p) const {
    ParseFailure f;
    f.kind = missing ? ParseFailure::Kind::MissingHelp : ParseFailure::Kind::Help;
    f.text = render_help(p, long_help, false, program_);
    f.styled_text = render_help(p, long_help, true, program_);
    return Fail(std::move(f));
  }
  Fail version() const {
    ParseFailure f;
    f.kind = ParseFailure::Kind::Version;
    f.text = root_.name + " " + root_.version + "\n";
    return Fail(std::move(f));
  }
  bool version_available() const { return !root_.version.empty(); }

  // The argument named by a long or short name at the current level.
  const Arg* find_long(std::string_view name) const;
  const Arg* find_short(char c) const;
  bool is_known_option_word(std::string_view word) const;

  std::expected<void, ParseFailure> store(const Arg& arg, std::string value);
  std::expected<void, ParseFailure> store_flag(const Arg& arg);
  std::expected<void, ParseFailure> check_value(const Arg& arg, const std::string& value) const;
  // The value of an option whose word carried none: the next word, by the dash rule.
  std::expected<std::string, ParseFailure> next_value(const Arg& arg, std::size_t& i);
  std::expected<void, ParseFailure> positional(const std::string& word);
  std::expected<void, ParseFailure> finish();

  const Command& root_;
  const std::vector<std::string>& argv_;
  std::string program_;
  std::vector<Level> levels_;
  std::vector<std::unique_ptr<Matches>> owned_;
  // Once set it holds for the rest of the list.
  bool dashdash_ = false;
  // Globals: values and the level that set them.
  struct GlobalValue {
    std::vector<std::string> values;
    // Index in the level stack of the latest occurrence, used to tell a repeat from an override.
    std::size_t level = 0;
  };
  std::map<std::string, GlobalValue, std::less<>> globals_;
};

// The command's own arguments are searched first, so they hide an ancestor's global of the same
// name. Its own globals are found in this first loop, since globals_along() leaves out the last
// command.
const Arg* Parser::find_long(std::string_view name) const {
  for (const Arg& a : levels_.back().cmd->args) {
    if (!a.is_positional() && a.long_name == name) return &a;
  }
  for (const Arg* a : globals_along(path())) {
    if (a->long_name == name) return a;
  }
  return nullptr;
}

const Arg* Parser::find_short(char c) const {
  for (const Arg& a : levels_.back().cmd->args) {
    if (!a.is_positional() && a.short_name == c) return &a;
  }
  for (const Arg* a : globals_along(path())) {
    if (a->short_name == c) return a;
  }
  return nullptr;
}

// Tells whether a dashed word names an option here, so that next_value() can choose its message.
// The word must have at least two characters. For a short group the first letter alone decides.
bool Parser::is_known_option_word(std::string_view word) const {
  if (word.starts_with("--")) {
    // Cuts the name at the equals sign: in "--pool=x" it stands at 6, so 6 - 2 = 4 characters are
    // taken, "pool".
    std::string_view name = word.substr(2, word.find('=') == std::string_view::npos
                                               ? std::string_view::npos
                                               : word.find('=') - 2);
    return name == "help" || (name == "version" && version_available()) || find_long(name);
  }
  char c = word[1];
  return c == 'h' || (c == 'V' && version_available()) || find_short(c);
}

std::expected<void, ParseFailure> Parser::check_value(const Arg& arg, const std::string& value) const {
  // This comes first so that the messages below can quote the value unchanged; here the bad bytes
  // are replaced before quoting. Arguments that accept raw bytes skip it.
  if (!arg.raw_bytes && !is_valid_utf8(value)) {
    return usage_error("invalid value " + quoted(lossy_utf8(value)) + " for " + quoted(arg.display_name()) +
                       ": not valid UTF-8 text");
  }
  if (!arg.allow_empty && value.empty()) {
    return usage_error("a value is required for " + quoted(arg.display_name()) + " but none was supplied");
  }
  if (!arg.possible_values.empty() &&
      std::find(arg.possible_values.begin(), arg.possible_values.end(), value) == arg.possible_values.end()) {
    return usage_error("invalid value " + quoted(value) + " for " + quoted(arg.display_name()) +
                       " [possible values: " + join_parser_words(arg.possible_values, ", ") + "]");
  }
  if (arg.check) {
    // The check returns a reason when it rejects the value and nothing when it accepts it.
    if (auto reason = arg.check(value)) {
      return usage_error("invalid value " + quoted(value) + " for " + quoted(arg.display_name()) + ": " + *reason);
    }
  }
  return {};
}

// Every value, flags included, enters through here. Global values go to the shared table and
// others to the current level's matches. Repeating a single-valued argument at one level is an
// error.
std::expected<void, ParseFailure> Parser::store(const Arg& arg, std::string value) {
  if (auto ok = check_value(arg, value); !ok) return ok;
  Level& l = level();
  l.took_arg = true;
  if (arg.global) {
    GlobalValue& g = globals_[arg.id];
    std::size_t here = levels_.size() - 1;
    if (arg.multiple) {
      // Repeatable globals gather values across levels, in the order they were typed.
      g.values.push_back(std::move(value));
    } else if (!g.values.empty() && g.level == here) {
      return usage_error("the argument " + quoted(arg.display_name()) + " cannot be used multiple times");
    } else {
      // An occurrence at a deeper level replaces one given further out.
      g.values.assign(1, std::move(value));
    }
    g.level = here;
    return {};
  }
  if (!arg.multiple && l.matches->given(arg.id)) {
    return usage_error("the argument " + quoted(arg.display_name()) + " cannot be used multiple times");
  }
  l.matches->add(arg.id, std::move(value), true);
  return {};
}

// A flag is stored as the text "true", which gives it the same repeat and global handling as an
// option with a value.
std::expected<void, ParseFailure> Parser::store_flag(const Arg& arg) { return store(arg, "true"); }

std::expected<std::string, ParseFailure> Parser::next_value(const Arg& arg, std::size_t& i) {
  // Such an option takes a value only through "=", so the next word is left alone and the default
  // for a missing value is used. That default must be set in the table.
  if (arg.require_equals) return *arg.default_missing;
  auto missing = [&] {
    return usage_error("a value is required for " + quoted(arg.display_name()) + " but none was supplied");
  };
  if (i + 1 >= argv_.size()) return missing();
  const std::string& next = argv_[i + 1];
  // A word that begins with a dash is never a value: it is an option, known or not.
  if (next.size() > 1 && next[0] == '-') {
    // A known option here means the value was forgotten, while an unknown one is reported itself.
    // So "-5" is refused as a separate word but can be given as "--name=-5". A single "-" passes
    // as a value.
    if (next == "--" || is_known_option_word(next)) return missing();
    return usage_error("unexpected argument " + quoted(next) + " found");
  }
  // Moves the caller's index so that run() does not read the value again as a word of its own.
  ++i;
  return next;
}

// Finds the slot for a word that is neither an option nor a subcommand. The slots are rebuilt from
// the table on each call; the level keeps just the index of the next one.
std::expected<void, ParseFailure> Parser::positional(const std::string& word) {
  Level& l = level();
  std::vector<const Arg*> slots;
  const Arg* last = nullptr;
  for (const Arg& a : l.cmd->args) {
    if (!a.is_positional()) continue;
    if (a.last) last = &a; else slots.push_back(&a);
  }
  // After "--" the words go straight to the last argument, even if ordinary slots are still empty.
  // Without such an argument they fill the ordinary slots.
  if (dashdash_ && last) return store(*last, word);
  if (l.next_positional < slots.size()) {
    const Arg& a = *slots[l.next_positional];
    // A repeatable slot is not passed, so it takes the remaining words: with a single slot before
    // it, "a b c" gives "a" to the first and "b", "c" to the second.
    if (!a.multiple) ++l.next_positional;
    return store(a, word);
  }
  // The command takes no positionals at all, so the word is reported as a mistyped subcommand.
  if (l.cmd->has_subcommands() && slots.empty() && !last) {
    return usage_error("unrecognized subcommand " + quoted(word));
  }
  return usage_error("unexpected argument " + quoted(word) + " found");
}

// Runs after all words are read, because options may come in any order. Globals must reach the
// root before the checks, which look for them there; defaults come last and do not count as given.
std::expected<void, ParseFailure> Parser::finish() {
  // Globals go to the root matches, where the root record reads them.
  Matches& root = *levels_.front().matches;
  // The values are moved out but the keys remain, so later contains() tests on the table still
  // work.
  for (auto& [id, g] : globals_) root.replace(id, std::move(g.values));

  // Outer levels have a subcommand by the very fact that a deeper level exists, so the innermost
  // alone is tested.
  const Level& inner = levels_.back();
  if (inner.cmd->subcommand_required && inner.matches->subcommand_name().empty()) {
    std::string name = program_;
    for (std::size_t k = 1; k < levels_.size(); ++k) name += " " + levels_[k].cmd->name;
    return usage_error(quoted(name) + " requires a subcommand but one was not provided");
  }
  for (const Level& l : levels_) {
    const Matches& m = *l.matches;
    // Looks where the value was stored: a global may have been typed at another level, so it is
    // sought in the shared table and the root, not in this level's matches.
    auto given = [&](const std::string& id) {
      const Arg* a = l.cmd->find_arg(id);
      if (a && a->global) return globals_.contains(id) || root.given(id);
      return m.given(id);
    };
    for (const Arg& a : l.cmd->args) {
      if (!given(a.id)) continue;
      for (const std::string& other : a.conflicts_ids) {
        if (given(other)) {
          return usage_error("the argument " + quoted(a.display_name()) + " cannot be used with " +
                             quoted(l.cmd->find_arg(other)->display_name()));
        }
      }
    }
    // Gathers what one level lacks so that it is reported in a single error. Levels are checked
    // from the root down, and the first with a problem ends the parse.
    std::vector<std::string> missing;
    for (const Arg& a : l.cmd->args) {
      if (given(a.id)) {
        for (const std::string& req : a.requires_ids) {
          const Arg* r = l.cmd->find_arg(req);
          if (r && !given(req)) missing.push_back(r->display_name());
        }
        continue;
      }
      bool required = a.required;
      // A non-empty list overrides the plain required setting: the argument is needed only while
      // none of the listed ones is given.
      if (!a.required_unless.empty()) {
        required = std::none_of(a.required_unless.begin(), a.required_unless.end(), given);
      }
      if (required) missing.push_back(a.display_name());
    }
    if (!missing.empty()) {
      // Two arguments may require the same third one, so duplicates are removed. unique() drops
      // adjacent equals only, hence the sort.
      std::sort(missing.begin(), missing.end());
      missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
      if (missing.size() == 1) {
        return usage_error("the following required argument was not provided: " + missing[0]);
      }
      return usage_error("the following required arguments were not provided: " + join_parser_words(missing, ", "));
    }
  }
  for (const Level& l : levels_) {
    for (const Arg& a : l.cmd->args) {
      // A default for a global goes to the root, like a typed value, and only if none was typed at
      // some level.
      if (a.default_value && !a.global) l.matches->set_default(a.id, *a.default_value);
      if (a.default_value && a.global && !globals_.contains(a.id) && !root.given(a.id)) {
        root.set_default(a.id, *a.default_value);
      }
    }
  }
  return {};
}

std::expected<Matches, ParseFailure> Parser::run() {
  Matches result;
  levels_.push_back(Level{&root_, &result});
  // Only the program name was passed, or not even that.
  if (argv_.size() <= 1 && root_.help_when_empty) return help(false, true, path());

  for (std::size_t i = 1; i < argv_.size(); ++i) {
    const std::string& word = argv_[i];
    // Past the separator nothing is special: dashed words and subcommand names become positionals.
    if (dashdash_) {
      if (auto ok = positional(word); !ok) return Fail(ok.error());
      continue;
    }
    if (word == "--") {
      dashdash_ = true;
      continue;
    }
    if (word.size() > 2 && word.starts_with("--")) {
      // For "--level=3" the sign is at 7, so the name is the 5 characters from index 2, "level".
      // Help and version are recognized only without "=".
      std::size_t eq = word.find('=');
      std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (name == "help" && eq == std::string::npos) return help(true, false, path());
      if (name == "version" && eq == std::string::npos && version_available()) return version();
      const Arg* arg = find_long(name);
      if (!arg) return usage_error("unexpected argument " + quoted("--" + name) + " found");
      if (!arg->takes_value()) {
        if (eq != std::string::npos) {
          return usage_error("unexpected value " + quoted(word.substr(eq + 1)) + " for " +
                             quoted(arg->display_name()) + " found; no more were expected");
        }
        if (auto ok = store_flag(*arg); !ok) return Fail(ok.error());
        continue;
      }
      std::string value;
      if (eq != std::string::npos) {
        // "--name=" gives an empty value here, not the next word; check_value() decides whether
        // that is allowed.
        value = word.substr(eq + 1);
      } else {
        auto v = next_value(*arg, i);
        if (!v) return Fail(v.error());
        value = std::move(*v);
      }
      if (auto ok = store(*arg, std::move(value)); !ok) return Fail(ok.error());
      continue;
    }
    if (word.size() > 1 && word[0] == '-' && word != "--") {
      // Reads a group letter by letter: in "-vn5", if v is a flag and n takes a value, v is stored
      // and n gets "5". The built-in letters are tested before the table, so "-vh" still shows the
      // short help.
      for (std::size_t j = 1; j < word.size(); ++j) {
        char c = word[j];
        if (c == 'h') return help(false, false, path());
        if (c == 'V' && version_available()) return version();
        const Arg* arg = find_short(c);
        if (!arg) return usage_error("unexpected argument " + quoted(std::string("-") + c) + " found");
        if (!arg->takes_value()) {
          if (auto ok = store_flag(*arg); !ok) return Fail(ok.error());
          continue;
        }
        std::string rest = word.substr(j + 1);
        // One equals sign is dropped, so "-n=5" and "-n5" mean the same.
        if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
        std::string value;
        // The second test covers "-n=": the rest is empty after the sign is dropped, yet the word
        // had more characters, so the value is empty and the next word is not taken.
        if (!rest.empty() || word.size() > j + 1) {
          value = std::move(rest);
        } else {
          auto v = next_value(*arg, i);
          if (!v) return Fail(v.error());
          value = std::move(*v);
        }
        if (auto ok = store(*arg, std::move(value)); !ok) return Fail(ok.error());
        // The value used up the rest of the word, so no letters remain to read.
        break;
      }
      continue;
    }
    Level& l = level();
    // Subcommands are tried before positionals. Where the table says arguments and subcommands
    // exclude each other, an argument already stored here turns later words into positionals.
    bool may_descend = l.cmd->has_subcommands() && !(l.cmd->args_conflict_with_subcommands && l.took_arg) &&
                       l.matches->subcommand_name().empty();
    if (may_descend) {
      if (word == kHelpCommand) {
        // help [COMMAND...]: the long help of the named path below this command.
        std::vector<const Command*> p = path();
        // The words after the help word must all be subcommand names, each looked up below the one
        // before. Nothing is entered, so required arguments are not checked.
        for (std::size_t k = i + 1; k < argv_.size(); ++k) {
          const Command* sub = p.back()->find_subcommand(argv_[k]);
          if (!sub) return usage_error("unrecognized subcommand " + quoted(argv_[k]));
          p.push_back(sub);
        }
        return help(true, false, p);
      }
      if (const Command* sub = l.cmd->find_subcommand(word)) {
        auto m = std::make_unique<Matches>();
        // The address is taken before ownership moves to the parent, and the new level works
        // through it.
        Matches* raw = m.get();
        l.matches->set_subcommand(sub->name, std::move(m));
        // Must come before the push below, which may reallocate the stack and leave this reference
        // dangling.
        l.took_arg = true;
        levels_.push_back(Level{sub, raw});
        // The subcommand was the final word, so it has no arguments of its own; options typed
        // before it do not prevent the help page.
        if (i + 1 == argv_.size() && sub->help_when_empty) return help(false, true, path());
        continue;
      }
    }
    if (auto ok = positional(word); !ok) return Fail(ok.error());
  }
  if (auto ok = finish(); !ok) return Fail(ok.error());
  return result;
}

}  // namespace

ParseFailure usage_failure(std::string message, std::string_view usage) {
  ParseFailure f;
  f.kind = ParseFailure::Kind::Usage;
  // The text copies the message first, because the message is moved into its own field afterwards.
  f.text = "error: " + message + "\n\nUsage: " + std::string(usage) +
           "\n\nRun the command with --help for more information.\n";
  f.message = std::move(message);
  return f;
}

// Returns the first value if several were stored, and treats an empty list like an absent one.
std::optional<std::string> Matches::one(std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> Matches::all(std::string_view id) const {
  auto it = values_.find(id);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// Parses the stored text anew on each call, accepting the full 64-bit range. Nothing is returned
// when the argument has no value.
std::optional<std::uint64_t> Matches::unsigned_value(std::string_view id) const {
  auto v = one(id);
  if (!v) return std::nullopt;
  return parse_unsigned(*v, UINT64_MAX);
}

std::optional<double> Matches::float_value(std::string_view id) const {
  auto v = one(id);
  if (!v) return std::nullopt;
  return parse_float(*v);
}

void Matches::add(const std::string& id, std::string value, bool is_explicit) {
  // Values are appended, which keeps command-line order for repeatable arguments.
  values_[id].push_back(std::move(value));
  if (is_explicit) explicit_.insert(id);
}

void Matches::set_default(const std::string& id, std::string value) {
  // An existing value is kept, and the id is not marked as explicit, so given() stays false for a
  // default.
  if (!values_.contains(id)) values_[id].push_back(std::move(value));
}

void Matches::replace(const std::string& id, std::vector<std::string> values) {
  values_[id] = std::move(values);
  // Marks the id as given, which is how a global typed inside a subcommand appears as given at the
  // root.
  explicit_.insert(id);
}

void Matches::set_subcommand(std::string name, std::unique_ptr<Matches> sub) {
  sub_name_ = std::move(name);
  sub_ = std::move(sub);
}

std::expected<Matches, ParseFailure> parse_args(const Command& root, const std::vector<std::string>& argv) {
  return Parser(root, argv).run();
}

std::string program_name(std::string_view argv0) {
  std::size_t slash = argv0.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // An empty path or one ending in a slash leaves no name, so a fixed one is used.
  return name.empty() ? std::string("tarnwick") : std::string(name);
}

// The pointers refer into the commands' own argument lists, so they hold as long as the tree is
// not changed.
std::vector<const Arg*> globals_along(const std::vector<const Command*>& path) {
  std::vector<const Arg*> out;
  // A command's own globals are listed with its own arguments, so only
  // ancestors contribute here.
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    for (const Arg& a : path[k]->args) {
      if (a.global) out.push_back(&a);
    }
  }
  return out;
}

// An override is returned as it stands, without the program name. Otherwise the line follows the
// order the parser expects: options, positionals, the part after "--", then the subcommand.
std::string usage_line(const std::vector<const Command*>& path, std::string_view program) {
  const Command& cmd = *path.back();
  if (!cmd.usage_override.empty()) return cmd.usage_override;
  std::string out(program);
  // Starts at 1 because the program name stands for the root.
  for (std::size_t k = 1; k < path.size(); ++k) out += " " + path[k]->name;
  out += " [OPTIONS]";
  const Arg* last = nullptr;
  for (const Arg& a : cmd.args) {
    if (!a.is_positional()) continue;
    if (a.last) { last = &a; continue; }
    out += " " + a.display_name();
  }
  // A required one gives "-- <X>...", an optional one "[-- <X>...]".
  if (last) out += std::string(" ") + (last->required ? "-- " : "[-- ") + "<" + last->value_name + ">..." +
                   (last->required ? "" : "]");
  if (cmd.has_subcommands()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// Reads each lead byte for the number of continuation bytes (n), then gathers the code point six
// bits at a time: C3 A9 gives (3 << 6) | 0x29 = 0xE9. A sequence cut off by the end of the text is
// invalid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written in more bytes than needed, such as C0 80 for zero, as well as
    // surrogates and values above the Unicode range.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Take the longest valid sequence at i, else one replacement character.
    bool taken = false;
    // A cut-off sequence is never valid, so growing the piece from one to four bytes stops exactly
    // at a whole character.
    for (std::size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
      std::string_view piece = s.substr(i, n);
      if (is_valid_utf8(piece)) {
        out += piece;
        i += n;
        taken = true;
        break;
      }
    }
    if (!taken) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, so the cut-off pair E2 82 yields two replacement characters.
      ++i;
    }
  }
  return out;
}

// The message names the id itself, since the table's display name is not at hand here.
ExtractError missing_argument(std::string_view id) {
  return ExtractError{"the following required argument was not provided: " + std::string(id)};
}

Extracted<std::string> required_text(const Matches& m, std::string_view id) {
  auto v = m.one(id);
  if (!v) return std::unexpected(missing_argument(id));
  return *v;
}

// Reports the missing-argument error whenever the getter yields no number.
Extracted<std::uint64_t> required_unsigned(const Matches& m, std::string_view id) {
  auto v = m.unsigned_value(id);
  if (!v) return std::unexpected(missing_argument(id));
  return *v;
}

}  // namespace tarnwick::cli::kit
