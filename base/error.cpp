/*
 * Builds and searches wrap chains: every error points to a shared node, and a wrap holds its
 * cause's node, so comparing node addresses along the chain finds a sentinel.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), nullptr, {}})) {}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<Node>(Node{std::move(message), cause.node_, {}}));
}

bool Error::Is(const Error& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

Error Error::Cause() const { return node_->cause ? Error(node_->cause) : *this; }

}  // namespace base
