// Name resolution: every variable, label and call is bound to its frame
// before the program runs, so an undefined name is a compile error.
#include <fmt/format.h>

#include "jq_filter/ast.hpp"

namespace tarnwick::jq_filter {

// call() stores an entry's position in n->native, so that number is only meaningful against this
// order. Moving or inserting an entry renumbers the ones after it.
const std::vector<NativeInfo>& native_table() {
  static const std::vector<NativeInfo> table = {
      {"inputs", 0},          {"floor", 0},          {"round", 0},          {"ceil", 0},
      {"utf8bytelength", 0},  {"explode", 0},        {"implode", 0},        {"ascii_downcase", 0},
      {"ascii_upcase", 0},    {"reverse", 0},        {"sort", 0},           {"sort_by", 1},
      {"group_by", 1},        {"min_by_or_empty", 1}, {"max_by_or_empty", 1}, {"first", 1},
      {"last", 1},            {"limit", 2},          {"range", 2},          {"startswith", 1},
      {"endswith", 1},        {"ltrimstr", 1},       {"rtrimstr", 1},       {"trim", 0},
      {"ltrim", 0},           {"rtrim", 0},          {"escape_csv", 0},     {"escape_sh", 0},
      {"error", 0},           {"null", 0},           {"true", 0},           {"false", 0},
  };
  return table;
}

namespace {

// One name on the scope stack. Variables, definitions, closures and labels share a single stack,
// so a hop count steps over entries of every kind.
struct Scope {
  enum class Kind : std::uint8_t { Var, Def, Closure, Label } kind;
  std::string name;
  // Compared only for Def entries; the other kinds are pushed with 0.
  std::size_t arity = 0;
  const Node* def = nullptr;
};

class Resolver {
 public:
  std::vector<std::string> errors;

  // Binds the names below n. Undefined names are added to errors and the walk goes on, so one run
  // can report several. Each case leaves scope_ at the size it found it.
  void node(Node* n) {
    if (n == nullptr) return;
    switch (n->kind) {
      case NodeKind::Var: {
        int h = find(Scope::Kind::Var, n->name);
        if (h < 0) errors.push_back(fmt::format("${} is not defined", n->name));
        n->hops = h;
        return;
      }
      case NodeKind::Break: {
        int h = find(Scope::Kind::Label, n->name);
        if (h < 0) errors.push_back(fmt::format("$*label-{} is not defined", n->name));
        n->hops = h;
        return;
      }
      case NodeKind::Call: call(n); return;
      case NodeKind::FuncDef: {
        // Pushed before the body is walked, so a definition can call itself.
        scope_.push_back({Scope::Kind::Def, n->name, n->params.size(), n});
        // Taken after the Def entry, so the resize below drops the parameters but keeps the
        // definition visible to n->b, the code that follows it. The last pop then removes it.
        std::size_t mark = scope_.size();
        for (const auto& p : n->params)
          scope_.push_back({Scope::Kind::Closure, p[0] == '$' ? p.substr(1) : p, 0, nullptr});
        // A $ parameter is bound twice, as a closure and as a variable. For parameters g and $x of
        // f the stack grows by f, g, x, $x, so inside the body $x is 0 hops away, x is 1, g is 2
        // and f is 3.
        for (const auto& p : n->params)
          if (p[0] == '$') scope_.push_back({Scope::Kind::Var, p.substr(1), 0, nullptr});
        node(n->a);
        scope_.resize(mark);
        node(n->b);
        scope_.pop_back();
        return;
      }
      case NodeKind::Bind: {
        // Resolved before the pattern is pushed, so the source expression can't see the variables
        // it is bound to.
        node(n->a);
        std::size_t mark = scope_.size();
        pattern(*n->pattern);
        node(n->b);
        scope_.resize(mark);
        return;
      }
      // The first two children are resolved outside the pattern; only c and d see its variables.
      case NodeKind::Reduce:
      case NodeKind::Foreach: {
        node(n->a);
        node(n->b);
        std::size_t mark = scope_.size();
        pattern(*n->pattern);
        node(n->c);
        node(n->d);
        scope_.resize(mark);
        return;
      }
      case NodeKind::Label: {
        scope_.push_back({Scope::Kind::Label, n->name, 0, nullptr});
        node(n->a);
        scope_.pop_back();
        return;
      }
      // Other nodes bind nothing, so their children share the current scope. Absent children are
      // null and return at once.
      default:
        node(n->a);
        node(n->b);
        node(n->c);
        node(n->d);
        for (Node* c : n->list) node(c);
    }
  }

 private:
  std::vector<Scope> scope_;

  // Returns the distance from the innermost entry, or -1. With Var x, Label out, Var y on the
  // stack, looking up variable x gives 2, as the label is counted too.
  int find(Scope::Kind kind, const std::string& name) const {
    for (std::size_t i = scope_.size(); i-- > 0;)
      if (scope_[i].kind == kind && scope_[i].name == name) return static_cast<int>(scope_.size() - 1 - i);
    return -1;
  }

  // Variables a pattern binds, in the order the evaluator pushes them; keys
  // are resolved in the scope outside the pattern.
  void pattern(Pattern& p) {
    std::size_t mark = scope_.size();
    // Gathered apart from scope_, so that no key sees a variable of the same pattern and the hops
    // of keys don't shift while collecting.
    std::vector<Scope> bound;
    collect(p, bound, mark);
    for (auto& b : bound) scope_.push_back(std::move(b));
  }
  void collect(Pattern& p, std::vector<Scope>& bound, std::size_t) {
    switch (p.kind) {
      case Pattern::Kind::Var: bound.push_back({Scope::Kind::Var, p.name, 0, nullptr}); break;
      case Pattern::Kind::Array:
        for (auto& e : p.elements) collect(e, bound, 0);
        break;
      case Pattern::Kind::Object:
        for (auto& e : p.entries) {
          node(e.key);
          // bind_name goes in ahead of the variables of the nested value; changing this order
          // would change their hops.
          if (!e.bind_name.empty()) bound.push_back({Scope::Kind::Var, e.bind_name, 0, nullptr});
          if (e.value) collect(*e.value, bound, 0);
        }
        break;
    }
  }

  // Arguments are resolved first, in the caller's scope. The name is then sought from the
  // innermost entry outwards, then among the natives, and last as empty, so a definition in scope
  // shadows a native of the same name and arity.
  void call(Node* n) {
    for (Node* a : n->list) node(a);
    std::size_t arity = n->list.size();
    for (std::size_t i = scope_.size(); i-- > 0;) {
      const Scope& s = scope_[i];
      if (s.name != n->name) continue;
      int hops = static_cast<int>(scope_.size() - 1 - i);
      // A definition with another arity doesn't end the search, so one name can be defined for
      // several argument counts.
      if (s.kind == Scope::Kind::Def && s.arity == arity) {
        n->target = CallTarget::Def;
        n->hops = hops;
        n->def = s.def;
        return;
      }
      if (s.kind == Scope::Kind::Closure && arity == 0) {
        n->target = CallTarget::Closure;
        n->hops = hops;
        return;
      }
    }
    const auto& natives = native_table();
    for (std::size_t i = 0; i < natives.size(); ++i) {
      if (n->name == natives[i].name && static_cast<std::size_t>(natives[i].arity) == arity) {
        n->target = CallTarget::Native;
        n->native = static_cast<int>(i);
        return;
      }
    }
    if (n->name == "empty" && arity == 0) {
      n->target = CallTarget::Empty;
      return;
    }
    errors.push_back(fmt::format("{}/{} is not defined", n->name, arity));
  }
};

}  // namespace

// Fills in the nodes of ast in place; an empty result means that no undefined name was met.
std::vector<std::string> resolve_filter(Ast& ast) {
  Resolver r;
  r.node(ast.root);
  // The move is needed because errors is a member of a local, which a return statement would
  // otherwise copy.
  return std::move(r.errors);
}

}  // namespace tarnwick::jq_filter
