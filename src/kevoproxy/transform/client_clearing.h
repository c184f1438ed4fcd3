#pragma once
// What an Anthropic client asks the provider to clear, read from its request's
// "context_management" edits. A client that sets its own thinking-clearing rule
// ("clear_thinking_..." with keep "all", or keep a number of thinking turns) has
// told the provider exactly which thinking stays; the proxy's own clearing of
// stale thinking would then remove blocks it asked to keep, so it stands aside.

#include "kevoproxy/json/value.h"

namespace kevo::transform {

// True when root's context_management holds a thinking-clearing edit: the
// thinking blocks of the request then go upstream as sent.
bool clientKeepsThinking(const json::Value& root);

}  // namespace kevo::transform
