// Marks where an input may be moved instead of copied (see Node).
#include <memory>
#include <string_view>
#include <vector>

#include "jq_filter/ast.hpp"

namespace tarnwick::jq_filter {

namespace {

void analyse(Node* n, std::vector<bool>& done, const std::vector<std::unique_ptr<Node>>& all);

}  // namespace

// Conservative: only shapes whose reads are plain to see are marked, so an
// input is taken over only where nothing can look at it afterwards.
void analyse_ownership(Ast& ast) {
  std::vector<bool> done(ast.nodes.size());
  for (auto& n : ast.nodes) analyse(n.get(), done, ast.nodes);
}

namespace {

// Whether the update path `p` finds its parts by keys and bounds that do
// not read the input, so that the update may consume the input it starts
// from. With `apart`, also whether it selects parts none of which holds
// another (no `,`) and leaves the containers on the way as they were (no
// slice, which replaces the whole array).
bool plain_path(const Node* p, bool apart) {
  switch (p->kind) {
    case NodeKind::Identity: return true;
    case NodeKind::Pipe: return plain_path(p->a, apart) && plain_path(p->b, apart);
    case NodeKind::Comma: return !apart && plain_path(p->a, apart) && plain_path(p->b, apart);
    case NodeKind::Iterate: return plain_path(p->a, apart);
    case NodeKind::Index: return !p->b->reads_in && plain_path(p->a, apart);
    case NodeKind::Slice:
      return !apart && (p->b == nullptr || !p->b->reads_in) && (p->c == nullptr || !p->c->reads_in) &&
             plain_path(p->a, apart);
    default: return false;
  }
}

void analyse_object(Node* n) {
  n->single_out = true;
  n->sure_out = true;
  n->reads_in = false;
  const Node* reader = nullptr;
  bool before_single = true;  // every part before `reader` yields at most once
  bool one_reader = true;
  for (std::size_t i = 0; i < n->list.size(); ++i) {
    const Node* part = n->list[i];
    if (part->reads_in) {
      one_reader = reader == nullptr && i % 2 == 1;
      if (reader == nullptr) reader = part;
      n->reads_in = true;
    }
    if (reader == nullptr && !part->single_out) before_single = false;
    n->single_out = n->single_out && part->single_out;
    n->sure_out = n->sure_out && part->sure_out;
  }
  // The one value that reads the input is evaluated once per object, so
  // it may take the input over.
  n->may_take_in = reader != nullptr && one_reader && before_single && reader->may_take_in;
}

void analyse(Node* n, std::vector<bool>& done, const std::vector<std::unique_ptr<Node>>& all) {
  if (n == nullptr) return;
  // Nodes are few; a linear search for the index keeps Node unchanged.
  std::size_t i = 0;
  while (all[i].get() != n) ++i;
  if (done[i]) return;
  done[i] = true;
  for (Node* c : {n->a, n->b, n->c, n->d}) analyse(c, done, all);
  for (Node* c : n->list) analyse(c, done, all);
  if (n->opt) return;
  switch (n->kind) {
    case NodeKind::Identity:
      n->may_take_in = true;
      n->single_out = true;
      n->sure_out = true;
      break;
    case NodeKind::Literal:
    case NodeKind::Var:
      n->reads_in = false;
      n->single_out = true;
      n->sure_out = true;
      break;
    case NodeKind::ArrayCons:
      n->reads_in = n->a != nullptr && n->a->reads_in;
      n->may_take_in = n->a != nullptr && n->a->may_take_in;
      n->single_out = true;
      n->sure_out = true;
      break;
    case NodeKind::ObjectCons: analyse_object(n); break;
    case NodeKind::Pipe:
      n->reads_in = n->a->reads_in;
      n->may_take_in = n->a->may_take_in;
      n->sure_out = n->a->sure_out && n->b->sure_out;
      break;
    case NodeKind::Binop:
      n->reads_in = n->a->reads_in || n->b->reads_in;
      n->may_take_in = n->a->may_take_in && !n->b->reads_in;
      n->single_out = n->a->single_out && n->b->single_out;
      n->sure_out = n->a->sure_out && n->b->sure_out;
      break;
    case NodeKind::Assign:
      // The assignment itself decides when the input is no longer read.
      if (n->op == '|') {
        n->may_take_in = plain_path(n->a, false);
        n->single_out = true;
        n->sure_out = true;
      } else {
        // One result for each value of the right side.
        n->may_take_in = n->op == '=' && n->b->single_out && plain_path(n->a, true);
        n->single_out = n->b->single_out;
        n->sure_out = n->b->sure_out;
      }
      break;
    case NodeKind::Call:
      // sort_by and group_by move the elements of an input given up.
      if (n->target == CallTarget::Native) {
        const std::string_view name = native_table()[static_cast<std::size_t>(n->native)].name;
        if (name == "sort_by" || name == "group_by") {
          n->may_take_in = true;
          n->single_out = true;
          n->sure_out = true;
        }
      }
      break;
    default: break;
  }
}

}  // namespace

}  // namespace tarnwick::jq_filter
