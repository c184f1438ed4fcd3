#include "kevoproxy/transform/client_clearing.h"

namespace kevo::transform {

bool clientKeepsThinking(const json::Value& root) {
  const json::Value* cm = root.find("context_management");
  const json::Value* edits = cm ? cm->find("edits") : nullptr;
  if (!edits || !edits->isArray()) return false;
  for (const json::Value& e : edits->arr()) {
    const json::Value* type = e.find("type");
    // The edit's type carries a date suffix that changes with its versions.
    if (type && type->strOr().starts_with("clear_thinking")) return true;
  }
  return false;
}

}  // namespace kevo::transform
