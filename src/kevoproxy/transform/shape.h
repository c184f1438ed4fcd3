#pragma once
// Request shaping of a chat body after its history was pruned, summarized and
// trimmed: the brevity directive, reasoning effort and output cap on tool-resume
// turns, the prompt cache key, and the tool list (slim schemas, short
// descriptions, unused tools dropped from a long list).

#include <string>
#include <string_view>

#include "kevoproxy/config/settings.h"
#include "kevoproxy/json/value.h"

namespace kevo::transform {

inline constexpr std::string_view kTerseDirective =
    "\n\nReply tersely: no preamble, no restating the request, no sign-off. Answer and code "
    "only; expand only when asked.";
inline constexpr std::string_view kTerseGuard = "Reply tersely";
// Descriptions longer than this are shortened.
inline constexpr size_t kDescriptionLimit = 240;
// A long tool list always keeps its first tools.
inline constexpr size_t kAlwaysKeptTools = 8;

// Every shaping step, in order, on a chat body (its "messages" as the stages before
// left them). True when anything in the body changed.
bool shapeRequest(json::Value& body, const Settings& s);

// Strips function members other than name, description, parameters and strict and
// schema noise (slim), and shortens descriptions of tools that do not write (describe).
bool slimToolList(json::Value& tools, bool slim, bool describe);

// Removes documentation-only keys throughout a schema; property names are never tested.
bool cleanSchema(json::Value& schema);

// The first sentence of a long description, or its first 240 bytes and " …".
std::string shrinkDesc(std::string_view d);

// The index of the period ending the first sentence, passing over abbreviations;
// -1 when there is none. `i` is the index of a ". " in d.
long skipAbbrev(std::string_view d, size_t i);

// Drops from the body's "tools" the tools past the first 8 that the conversation
// never called (never the one "tool_choice" names). True when the list shrank.
bool filterToolList(json::Value& body, const json::Array& messages);

}  // namespace kevo::transform
