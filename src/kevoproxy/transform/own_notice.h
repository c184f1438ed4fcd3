#pragma once
// The proxy's own compression notice, recognised in incoming history and taken
// out before anything else reads it. Clients keep the notice they were shown (as
// the turn's reasoning, or inline in its text) and send it back with the next
// request; left in, it would reach the model and pile up one more per summary.
//
// Only assistant turns are read: the notice only ever reaches a client in a
// reply, and a user who quotes it means to. Signed thinking blocks are never
// touched. A notice counts when it starts a text (after blanks), alone or
// followed by the turn's own text; several in a row all go.
//
// A turn left with nothing to say stays valid for its format:
// - chat: an emptied reasoning member is removed; emptied content becomes null
//   when the turn calls tools (the API's form of a call-only turn), else the
//   message is dropped (an empty string is refused by some servers).
// - Anthropic: emptied text blocks are removed; a message left without blocks
//   is dropped (the API joins the neighbouring turns of one role).
// - Responses: emptied content parts and reasoning summary parts are removed;
//   an assistant message item left without parts is dropped.

#include <cstddef>
#include <string_view>

#include "kevoproxy/json/value.h"

namespace kevo::transform {

// How every notice begins (compressionNotice in chat.h writes it).
inline constexpr std::string_view kOwnNoticeStart = "[KEVO-proxy: context compressed";

// text without the notices that start it and the blanks after them; text
// itself (blanks included) when it does not start with a notice.
std::string_view withoutOwnNotices(std::string_view text);

// Each takes the notices out of one format's history list ("messages" for chat
// and Anthropic, "input" for Responses) and returns how many texts changed.
size_t dropOwnNoticesChat(json::Array& messages);
size_t dropOwnNoticesAnthropic(json::Array& messages);
size_t dropOwnNoticesResponses(json::Array& input);

}  // namespace kevo::transform
