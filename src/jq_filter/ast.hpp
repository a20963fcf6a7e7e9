// Syntax tree of a filter program, filled in by the parser and annotated by
// the resolver (variable and call targets) before it is run.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "jq_filter/value.hpp"

namespace tarnwick::jq_filter {

enum class NodeKind : std::uint8_t {
  Identity,
  Literal,
  Str,  // interpolated string: `list` holds literal and expression parts
  Index,  // a[b]: target a, key b
  Slice,  // a[b:c], either bound may be absent
  Iterate,  // a[]
  Pipe,
  Comma,
  Neg,
  Binop,  // op: + - * / % and comparisons (e ==, n !=, < , l <=, >, g >=)
  And,
  Or,
  Alt,
  Assign,  // op: '=' plain, '|' update, + - * / % arithmetic, '/'+alt as 'a'
  If,  // a cond, b then, c else (null means identity)
  Try,  // a body, b handler (may be null)
  Reduce,  // a source, pattern, b init, c update
  Foreach,  // a source, pattern, b init, c update, d extract (may be null)
  Label,  // name, a body
  Break,  // name
  ArrayCons,  // a body (may be null)
  ObjectCons,  // list: key, value, key, value ...
  Var,
  Bind,  // a source, pattern, b body
  FuncDef,  // name, params, a body, b rest
  Call,  // name, list args
};

struct Node;

struct Pattern {
  enum class Kind : std::uint8_t { Var, Array, Object } kind = Kind::Var;
  std::string name;  // Var
  std::vector<Pattern> elements;  // Array
  // Object: key expression and the pattern for its value; `bind_name`
  // is set for the `$name` and `$name: pattern` forms.
  struct Entry {
    Node* key = nullptr;
    std::string bind_name;
    std::unique_ptr<Pattern> value;
  };
  std::vector<Entry> entries;
};

enum class CallTarget : std::uint8_t { Unresolved, Def, Closure, Native, Empty };

struct Node {
  NodeKind kind = NodeKind::Identity;
  char op = 0;
  bool opt = false;  // step written with `?`
  std::size_t offset = 0;
  Node* a = nullptr;
  Node* b = nullptr;
  Node* c = nullptr;
  Node* d = nullptr;
  std::vector<Node*> list;
  JqValue value;  // Literal, and the literal parts of Str
  std::string name;
  std::vector<std::string> params;  // FuncDef, `$x` kept with its dollar sign
  std::unique_ptr<Pattern> pattern;
  // Set by the resolver.
  int hops = -1;  // Var, Break, Call to Def or Closure: frames to walk up
  CallTarget target = CallTarget::Unresolved;
  int native = -1;
  const Node* def = nullptr;  // Call to Def: the FuncDef node
  // Set by analyse_ownership: the node reads its input at all; reads it at
  // most once and may take it over when its owner gives it up; yields at
  // most one output; yields at least one unless it fails.
  bool reads_in = true;
  bool may_take_in = false;
  bool single_out = false;
  bool sure_out = false;
};

// The nodes of one program; the root is the whole expression.
struct Ast {
  std::vector<std::unique_ptr<Node>> nodes;
  Node* root = nullptr;
  Node* make(NodeKind kind, std::size_t offset) {
    nodes.push_back(std::make_unique<Node>());
    nodes.back()->kind = kind;
    nodes.back()->offset = offset;
    return nodes.back().get();
  }
};

// Parses `text`; on failure returns the error texts (one per problem).
std::expected<std::unique_ptr<Ast>, std::vector<std::string>> parse_filter(std::string_view text);

// Names of the natives, by index, with their arities; empty is apart.
struct NativeInfo {
  const char* name;
  int arity;
};
const std::vector<NativeInfo>& native_table();

// Resolves names and arities; returns the error texts of undefined names.
std::vector<std::string> resolve_filter(Ast& ast);

// Marks where an input may be moved instead of copied (see Node).
void analyse_ownership(Ast& ast);

}  // namespace tarnwick::jq_filter
