/*
 * Writes shell completion scripts from the command tree. The tree is first flattened into a list
 * of nodes, one per command, and a generator for the chosen shell turns that list into text. Each
 * script repeats the same idea at completion time: it starts at the root node, walks the words
 * already typed, skips option values, moves on command names, and then offers what the reached
 * node accepts. The generators share the node keys and the move table, so both must be built by
 * the same rule. Quoting differs by shell and is applied as the text is written.
 */
#include "cli/kit/completion.hpp"

#include <fmt/format.h>

#include "cli/kit/parser.hpp"

namespace tarnwick::cli::kit {

namespace {

// The part of an argument that scripts need, held as copies. The automatic help and version
// options have no Arg behind them, so they are built directly in this form.
struct OptionInfo {
  std::string long_name;
  char short_name = 0;
  std::string help;
  bool takes_value = false;
  bool equals_only = false;
  std::vector<std::string> values;
  ValueHint hint = ValueHint::None;
};

struct Node {
  std::string key;   // program__pool__create
  std::string path;  // "pool create"
  std::vector<std::pair<std::string, std::string>> commands;  // name, about
  std::vector<OptionInfo> options;
  std::vector<std::string> positional_values;  // words the positionals accept
  ValueHint positional_hint = ValueHint::None;
};

OptionInfo option_info(const Arg& a) {
  // The initializer goes by position, so its order must match the fields of OptionInfo, as must
  // the two built-in options in collect.
  return OptionInfo{a.long_name, a.short_name, a.help, a.takes_value(), a.require_equals, a.possible_values, a.hint};
}

void collect(const std::vector<const Command*>& path, const std::string& key, const std::string& words,
             std::vector<Node>& out) {
  const Command& cmd = *path.back();
  Node n;
  n.key = key;
  n.path = words;
  // Only this listing follows display order; the recursion below uses declaration order, which
  // does no harm because scripts find nodes by key.
  for (const Command* sub : cmd.display_subcommands()) n.commands.emplace_back(sub->name, sub->about);
  // Offered only where there are subcommands to ask about. It gets no node of its own, which is
  // why walk_moves leaves it out.
  if (cmd.has_subcommands()) n.commands.emplace_back(std::string(kHelpCommand), "Print help of a command");
  for (const Arg& a : cmd.args) {
    if (a.is_positional()) {
      // The words of all positionals are merged, so a script offers them without regard to which
      // position is being filled. For the hint, the last positional that has one wins.
      n.positional_values.insert(n.positional_values.end(), a.possible_values.begin(), a.possible_values.end());
      if (a.hint != ValueHint::None) n.positional_hint = a.hint;
    } else {
      n.options.push_back(option_info(a));
    }
  }
  // Global options depend on the commands above this one, so the recursion hands down the whole
  // path and not just the current command.
  for (const Arg* a : globals_along(path)) n.options.push_back(option_info(*a));
  n.options.push_back(OptionInfo{"help", 'h', "Print help", false, false, {}, ValueHint::None});
  // The version text is read from the root, so the option appears either on every node or on none.
  if (!path.front()->version.empty()) {
    n.options.push_back(OptionInfo{"version", 'V', "Print version", false, false, {}, ValueHint::None});
  }
  // Each node is stored before its children, which puts the root first; the generators take
  // nodes.front() as the start of the walk.
  out.push_back(std::move(n));
  for (const Command& sub : cmd.subcommands) {
    std::vector<const Command*> p = path;
    p.push_back(&sub);
    // From the root "prog", pool gets the key prog__pool and the words "pool"; create below it
    // gets prog__pool__create and "pool create". The empty test avoids a leading space at the
    // first level.
    collect(p, key + "__" + sub.name, words.empty() ? sub.name : words + " " + sub.name, out);
  }
}

// Every option word that takes a separate value, for skipping values while walking.
std::vector<std::string> value_option_words(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  auto add = [&](std::string w) {
    // Global options recur on many nodes, so repeats are dropped while the order of first
    // appearance is kept.
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
  };
  for (const Node& n : nodes) {
    for (const OptionInfo& o : n.options) {
      // An equals-only option carries its value in the same word, so the word after it must still
      // be walked. The list covers the whole tree: a word listed for one command causes a skip on
      // every command.
      if (!o.takes_value || o.equals_only) continue;
      add("--" + o.long_name);
      if (o.short_name) add(std::string("-") + o.short_name);
    }
  }
  return out;
}

// One step of the word walk, the same in every shell: `from` is
// "node,command" for a command typed at a node, `to` the node it leads to.
// The help command leads nowhere.
struct Move {
  std::string from;
  std::string to;
};

std::vector<Move> walk_moves(const std::vector<Node>& nodes) {
  std::vector<Move> out;
  for (const Node& n : nodes) {
    for (const auto& [name, about] : n.commands) {
      // The target must be spelled as collect spells keys: "prog,pool" leads to prog__pool. As
      // help causes no move, "prog help pool" stays at prog for the word help and then reaches
      // prog__pool.
      if (name != kHelpCommand) out.push_back({n.key + "," + name, n.key + "__" + name});
    }
  }
  return out;
}

std::string join_completion_words(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  // Words are joined as they are, so any quoting is up to the caller, either per word before the
  // call or around the whole result.
  for (const std::string& w : words) out += (out.empty() ? "" : std::string(sep)) + w;
  return out;
}

// Single-quoted for POSIX-like shells (bash, zsh, fish use the same rule for ').
std::string sq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A quote cannot be escaped inside such a string, so it is closed, a quote is added, and it is
    // opened again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string fish_sq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Inside fish single quotes a backslash can escape a quote or another backslash, so both need
    // one: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Single-quoted for elvish and PowerShell: a quote is doubled.
std::string dq_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    // The quote already written is repeated: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Without a line break, find returns npos and the whole text is kept. Descriptions are cut this
// way because script entries take one line each.
std::string first_line(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// The body of the word walk shared by bash and zsh: skip option values, then
// move from node to node on command names.
std::string posix_walk_body(const std::vector<Node>& nodes, std::string_view previous_word) {
  // The text starts inside a loop that the caller has opened, with w and node already set, and it
  // closes that loop itself. Looking at the previous word tells whether the current one is an
  // option's value.
  std::string out = fmt::format("        case \"{}\" in\n", previous_word);
  out += "            " + join_completion_words(value_option_words(nodes), "|") + ")\n                continue ;;\n        esac\n";
  out += "        case \"${node},${w}\" in\n";
  // A word with no matching entry leaves node as it is, so flags and positional values do not
  // disturb the walk.
  for (const Move& m : walk_moves(nodes)) out += fmt::format("            {}) node={} ;;\n", sq(m.from), sq(m.to));
  return out + "        esac\n    done\n";
}

std::string bash_script(const std::vector<Node>& nodes, std::string_view prog) {
  std::string fn = "_" + std::string(prog);
  // Doubled braces are needed only in text passed to fmt::format, where {{ yields one brace;
  // strings appended directly hold shell braces as they are.
  std::string out = fmt::format("# bash completion for {0}\n{1}() {{\n", prog, fn);
  out += "    local cur prev node i w\n    COMPREPLY=()\n";
  out += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  out += fmt::format("    node={}\n", sq(nodes.front().key));
  out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n        w=\"${COMP_WORDS[i]}\"\n";
  // Nothing is offered after "--"; COMPREPLY stays empty, and the defaults named in the complete
  // line at the end take over.
  out += "        if [[ \"$w\" == \"--\" ]]; then\n            return 0\n        fi\n";
  out += posix_walk_body(nodes, "${COMP_WORDS[i-1]}");
  out += "    case \"${node}\" in\n";
  for (const Node& n : nodes) {
    out += fmt::format("        {})\n", sq(n.key));
    std::vector<std::string> words;
    for (const OptionInfo& o : n.options) {
      if (o.short_name) words.push_back(std::string("-") + o.short_name);
      words.push_back("--" + o.long_name);
    }
    for (const auto& c : n.commands) words.push_back(c.first);
    words.insert(words.end(), n.positional_values.begin(), n.positional_values.end());
    // An option awaiting its value is handled first and returns, so the general word list is not
    // offered in its place.
    out += "            case \"${prev}\" in\n";
    for (const OptionInfo& o : n.options) {
      if (!o.takes_value || o.equals_only) continue;
      std::string pat = "--" + o.long_name + (o.short_name ? std::string("|-") + o.short_name : "");
      std::string action;
      // A closed word set takes precedence over a hint. The list is one quoted argument because
      // compgen -W splits it itself.
      if (!o.values.empty()) action = "COMPREPLY=($(compgen -W " + sq(join_completion_words(o.values, " ")) + " -- \"${cur}\"))";
      else if (o.hint == ValueHint::DirPath) action = "COMPREPLY=($(compgen -d -- \"${cur}\"))";
      else if (o.hint == ValueHint::FilePath) action = "COMPREPLY=($(compgen -f -- \"${cur}\"))";
      else action = "COMPREPLY=()";
      out += fmt::format("                {})\n                    {}\n                    return 0 ;;\n", pat, action);
    }
    out += "            esac\n";
    out += fmt::format("            COMPREPLY=($(compgen -W {} -- \"${{cur}}\"))\n", sq(join_completion_words(words, " ")));
    if (n.positional_hint == ValueHint::FilePath) {
      // File names are added to the words rather than replacing them, so options and commands stay
      // on offer.
      out += "            COMPREPLY+=($(compgen -f -- \"${cur}\"))\n";
    }
    out += "            return 0 ;;\n";
  }
  out += "    esac\n}\n\n";
  out += fmt::format("complete -F {} -o bashdefault -o default {}\n", fn, prog);
  return out;
}

std::string zsh_escape_colon(std::string_view s) {
  std::string out;
  for (char c : s) {
    // _describe splits each entry at the first bare colon, so colons in the text are escaped, and
    // backslashes too: a:b becomes a\:b.
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh_script(const std::vector<Node>& nodes, std::string_view prog) {
  std::string fn = "_" + std::string(prog);
  // The #compdef tag has to be the very first line for zsh's completion system to pick the file up
  // by itself.
  std::string out = fmt::format("#compdef {0}\n\n{1}() {{\n", prog, fn);
  out += "    local node i w cur prev\n    local -a entries\n";
  out += fmt::format("    node={}\n", sq(nodes.front().key));
  // zsh arrays start at 1 and words[1] is the program, so the walk begins at 2 and stops before
  // the word being completed.
  out += "    for (( i = 2; i < CURRENT; i++ )); do\n        w=\"${words[i]}\"\n";
  out += "        [[ \"$w\" == \"--\" ]] && { _files; return }\n";
  out += posix_walk_body(nodes, "${words[i-1]}");
  out += "    cur=\"${words[CURRENT]}\"\n    prev=\"${words[CURRENT-1]}\"\n";
  out += "    case \"${node}\" in\n";
  for (const Node& n : nodes) {
    out += fmt::format("        {})\n", sq(n.key));
    out += "            case \"${prev}\" in\n";
    for (const OptionInfo& o : n.options) {
      if (!o.takes_value || o.equals_only) continue;
      std::string pat = "--" + o.long_name + (o.short_name ? std::string("|-") + o.short_name : "");
      std::string action;
      if (!o.values.empty()) {
        std::vector<std::string> quoted;
        // compadd takes each candidate as its own argument, so the words are quoted one by one
        // before joining.
        for (const std::string& v : o.values) quoted.push_back(sq(v));
        action = "compadd -- " + join_completion_words(quoted, " ");
      } else if (o.hint == ValueHint::DirPath) {
        action = "_directories";
      } else if (o.hint == ValueHint::FilePath) {
        action = "_files";
      } else {
        action = "_message 'value'";
      }
      out += fmt::format("                {})\n                    {}\n                    return ;;\n", pat, action);
    }
    out += "            esac\n";
    // Options are listed only once a dash is typed. Otherwise the node offers its commands, or
    // failing those its positional words, or failing those files.
    out += "            if [[ \"$cur\" == -* ]]; then\n                entries=(\n";
    for (const OptionInfo& o : n.options) {
      std::string help = zsh_escape_colon(first_line(o.help));
      if (o.short_name) out += "                    " + sq(std::string("-") + o.short_name + ":" + help) + "\n";
      out += "                    " + sq("--" + o.long_name + ":" + help) + "\n";
    }
    out += "                )\n                _describe -t options 'option' entries\n";
    if (!n.commands.empty()) {
      out += "            else\n                entries=(\n";
      for (const auto& [name, about] : n.commands) {
        out += "                    " + sq(zsh_escape_colon(name) + ":" + first_line(about)) + "\n";
      }
      out += "                )\n                _describe -t commands 'command' entries\n";
    } else if (!n.positional_values.empty()) {
      std::vector<std::string> quoted;
      for (const std::string& v : n.positional_values) quoted.push_back(sq(v));
      out += "            else\n                compadd -- " + join_completion_words(quoted, " ") + "\n";
    } else {
      out += "            else\n                _files\n";
    }
    out += "            fi ;;\n";
  }
  out += "    esac\n}\n\n";
  // The script works in two ways: autoloaded, the file body runs as the completion function and
  // must call it at once; sourced, it only registers the function.
  out += fmt::format("if [[ \"${{funcstack[1]}}\" == \"{0}\" ]]; then\n    {0} \"$@\"\nelse\n    compdef {0} {1}\nfi\n",
                     fn, prog);
  return out;
}

std::string fish_script(const std::vector<Node>& nodes, std::string_view prog) {
  std::string fn = "__" + std::string(prog) + "_node";
  std::string out = fmt::format("# fish completion for {}\n", prog);
  out += fmt::format("function {}\n", fn);
  // -opc gives the tokens before the one at the cursor, so the unfinished word is not walked; the
  // program name is then removed.
  out += "    set -l words (commandline -opc)\n    set -e words[1]\n";
  out += fmt::format("    set -l node {}\n    set -l skip 0\n", fish_sq(nodes.front().key));
  out += "    for w in $words\n";
  // A pending value is dropped before the "--" test, so a value written as -- does not end the
  // walk.
  out += "        if test $skip -eq 1\n            set skip 0\n            continue\n        end\n";
  // After "--" the function prints a word meant to match no node key, so the conditions below fail
  // and their entries are not offered.
  out += "        if test \"$w\" = '--'\n            echo none\n            return\n        end\n";
  out += "        switch $w\n            case " + join_completion_words(value_option_words(nodes), " ") +
         "\n                set skip 1\n                continue\n        end\n";
  out += "        switch \"$node,$w\"\n";
  for (const Move& m : walk_moves(nodes)) {
    out += fmt::format("            case {}\n                set node {}\n", fish_sq(m.from), fish_sq(m.to));
  }
  out += "        end\n    end\n    echo $node\nend\n\n";
  // -f turns file completion off for the whole program; entries that want files turn it on again
  // with -F.
  out += fmt::format("complete -c {} -f\n", prog);
  for (const Node& n : nodes) {
    // Each entry carries this condition, which reruns the walk and compares its result with the
    // node's key. It is quoted as a whole so that fish evaluates it later, not when the script is
    // loaded.
    std::string cond = fish_sq("test (" + fn + ") = " + n.key);
    for (const auto& [name, about] : n.commands) {
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", prog, cond, fish_sq(name), fish_sq(first_line(about)));
    }
    for (const std::string& v : n.positional_values) {
      out += fmt::format("complete -c {} -n {} -a {}\n", prog, cond, fish_sq(v));
    }
    if (n.positional_hint == ValueHint::FilePath) out += fmt::format("complete -c {} -n {} -F\n", prog, cond);
    for (const OptionInfo& o : n.options) {
      std::string line = fmt::format("complete -c {} -n {}", prog, cond);
      if (o.short_name) line += std::string(" -s ") + o.short_name;
      line += " -l " + o.long_name;
      if (o.takes_value) {
        // -x requires a value and rules out files, which suits word sets and directories; a file
        // hint needs -r -F to let files through.
        if (!o.values.empty()) line += " -x -a " + fish_sq(join_completion_words(o.values, " "));
        else if (o.hint == ValueHint::DirPath) line += " -x -a '(__fish_complete_directories)'";
        else if (o.hint == ValueHint::FilePath) line += " -r -F";
        else line += " -x";
      }
      line += " -d " + fish_sq(first_line(o.help));
      out += line + "\n";
    }
  }
  return out;
}

std::string elvish_script(const std::vector<Node>& nodes, std::string_view prog) {
  std::string out = fmt::format("# elvish completion for {}\nuse str\n\n", prog);
  out += fmt::format("set edit:completion:arg-completer[{}] = {{|@words|\n", prog);
  out += "    var value-options = [";
  for (const std::string& w : value_option_words(nodes)) out += " " + dq_quote(w);
  out += " ]\n";
  out += "    var next = [\n";
  for (const Move& m : walk_moves(nodes)) out += fmt::format("        &{}={}\n", dq_quote(m.from), dq_quote(m.to));
  out += "    ]\n";
  out += fmt::format("    var node = {}\n", dq_quote(nodes.front().key));
  out += "    var skip = $false\n";
  // The slice leaves out the program name and the last word, which is the one being completed.
  out += "    for w $words[1..-1] {\n";
  out += "        if $skip { set skip = $false; continue }\n";
  out += "        if (eq $w '--') { return }\n";
  out += "        if (has-value $value-options $w) { set skip = $true; continue }\n";
  out += "        var k = $node','$w\n";
  // The key is tested first because indexing an elvish map with an absent key raises an exception.
  out += "        if (has-key $next $k) { set node = $next[$k] }\n";
  out += "    }\n";
  out += "    var cur = $words[-1]\n";
  out += "    var candidates = [\n";
  for (const Node& n : nodes) {
    out += fmt::format("        &{}=[\n", dq_quote(n.key));
    for (const auto& [name, about] : n.commands) {
      out += fmt::format("            [{} {}]\n", dq_quote(name), dq_quote(first_line(about)));
    }
    // The empty description keeps each candidate a pair, since the output loop reads both $c[0]
    // and $c[1].
    for (const std::string& v : n.positional_values) out += fmt::format("            [{} '']\n", dq_quote(v));
    for (const OptionInfo& o : n.options) {
      if (o.short_name) {
        out += fmt::format("            [{} {}]\n", dq_quote(std::string("-") + o.short_name), dq_quote(first_line(o.help)));
      }
      out += fmt::format("            [{} {}]\n", dq_quote("--" + o.long_name), dq_quote(first_line(o.help)));
    }
    out += "        ]\n";
  }
  out += "    ]\n";
  out += "    for c $candidates[$node] {\n";
  out += "        if (str:has-prefix $c[0] $cur) {\n";
  out += "            edit:complex-candidate $c[0] &display=$c[0]' '$c[1]\n";
  out += "        }\n    }\n}\n";
  return out;
}

std::string powershell_script(const std::vector<Node>& nodes, std::string_view prog) {
  std::string out = "using namespace System.Management.Automation\nusing namespace System.Management.Automation.Language\n\n";
  out += fmt::format("Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n", dq_quote(prog));
  out += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  out += "    $valueOptions = @(";
  {
    std::vector<std::string> q;
    for (const std::string& w : value_option_words(nodes)) q.push_back(dq_quote(w));
    out += join_completion_words(q, ", ");
  }
  out += ")\n";
  out += fmt::format("    $node = {}\n    $skip = $false\n", dq_quote(nodes.front().key));
  out += "    foreach ($element in $commandAst.CommandElements | Select-Object -Skip 1) {\n";
  // Stops at the first element that starts at or after the cursor, so words to the right of it
  // have no effect.
  out += "        if ($element.Extent.StartOffset -ge $cursorPosition) { break }\n";
  out += "        $w = $element.ToString()\n";
  out += "        if ($skip) { $skip = $false; continue }\n";
  // PowerShell compares without regard to case by default; the case-sensitive operators and
  // switches keep -v and -V apart.
  out += "        if ($w -ceq '--') { return }\n";
  out += "        if ($valueOptions -ccontains $w) { $skip = $true; continue }\n";
  out += "        switch -CaseSensitive (\"$node,$w\") {\n";
  for (const Move& m : walk_moves(nodes)) {
    // break leaves only the switch, so the foreach goes on with the next word from the new node.
    out += fmt::format("            {} {{ $node = {}; break }}\n", dq_quote(m.from), dq_quote(m.to));
  }
  out += "        }\n    }\n\n";
  out += "    $candidates = switch -CaseSensitive ($node) {\n";
  for (const Node& n : nodes) {
    out += fmt::format("        {} {{\n", dq_quote(n.key));
    for (const auto& [name, about] : n.commands) {
      // CompletionResult does not accept an empty tooltip, so a command without a description
      // shows its name there. Options do the same below with their long name.
      out += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {1})\n",
                         dq_quote(name), dq_quote(about.empty() ? name : first_line(about)));
    }
    for (const std::string& v : n.positional_values) {
      out += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {0})\n",
                         dq_quote(v));
    }
    for (const OptionInfo& o : n.options) {
      std::string tip = dq_quote(o.help.empty() ? o.long_name : first_line(o.help));
      if (o.short_name) {
        out += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterName, {1})\n",
                           dq_quote(std::string("-") + o.short_name), tip);
      }
      out += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterName, {1})\n",
                         dq_quote("--" + o.long_name), tip);
    }
    out += "            break\n        }\n";
  }
  out += "    }\n\n";
  // The switch emits all candidates of the node, and the filter keeps those that begin with the
  // typed text. Sorting comes last, so the display order of the tree is not kept here.
  out += "    $candidates | Where-Object { $_.CompletionText -like \"$wordToComplete*\" } |\n";
  out += "        Sort-Object -Property ListItemText\n}\n";
  return out;
}

}  // namespace

// program serves as the root key, as the command being completed and as part of function names in
// some scripts, where it is unquoted. It must therefore be a plain word that those shells accept
// in a function name.
std::string completion_script(CompletionShell shell, const Command& root, std::string_view program) {
  std::vector<Node> nodes;
  collect({&root}, std::string(program), "", nodes);
  switch (shell) {
    case CompletionShell::Bash: return bash_script(nodes, program);
    case CompletionShell::Elvish: return elvish_script(nodes, program);
    case CompletionShell::Fish: return fish_script(nodes, program);
    case CompletionShell::Powershell: return powershell_script(nodes, program);
    case CompletionShell::Zsh: return zsh_script(nodes, program);
  }
  // Reached only for a value outside the listed shells, and gives an empty script. With no default
  // case, compilers can warn when a new enumerator lacks a branch.
  return {};
}

}  // namespace tarnwick::cli::kit
