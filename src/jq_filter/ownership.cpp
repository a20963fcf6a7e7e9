// Marks where an input may be moved instead of copied (see Node).
#include <memory>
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
      break;
    case NodeKind::Literal:
    case NodeKind::Var:
      n->reads_in = false;
      n->single_out = true;
      break;
    case NodeKind::ArrayCons:
      n->reads_in = n->a != nullptr && n->a->reads_in;
      n->may_take_in = n->a != nullptr && n->a->may_take_in;
      n->single_out = true;
      break;
    case NodeKind::Pipe:
      n->reads_in = n->a->reads_in;
      n->may_take_in = n->a->may_take_in;
      break;
    case NodeKind::Binop:
      n->reads_in = n->a->reads_in || n->b->reads_in;
      n->may_take_in = n->a->may_take_in && !n->b->reads_in;
      n->single_out = n->a->single_out && n->b->single_out;
      break;
    default: break;
  }
}

}  // namespace

}  // namespace tarnwick::jq_filter
