#pragma once
// The conversation a request belongs to, as the rewrite stages see it: asked for
// its memory once the history is parsed, told what the walk forwarded after it.
// The proxy's conversation ledger implements it; without one every request is
// rewritten from the request alone.

#include <string_view>

#include "kevoproxy/json/value.h"
#include "kevoproxy/transform/walk.h"

namespace kevo::transform {

class Conversation {
 public:
  virtual ~Conversation() = default;
  // Before the walk. history: the list as received; model: the body's "model",
  // empty when absent. Fills memory's previous and governor.
  virtual void begin(const json::Array& history, std::string_view model, Remembered& memory) = 0;
  // After the walk, with what it forwarded.
  virtual void end(Remembered& memory) = 0;
};

}  // namespace kevo::transform
