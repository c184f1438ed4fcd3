#pragma once
// Choosing and applying a digest for a stale tool output.
// Pure text functions: no state, no counters, no logging, never fail.

#include <string>
#include <string_view>
#include <utility>

namespace kevo::digest {

// The digest of `output` when one applies and saves enough, else `output` itself.
// tool: the tool's name as the agent called it; command: the shell command from
// the call's arguments (may be empty).
std::string filterToolOutput(std::string_view tool, std::string_view command,
                             std::string_view output);

// Takes a call key (tool name, NUL, arguments text) apart into (tool, command).
std::pair<std::string, std::string> commandFromKey(std::string_view key);

}  // namespace kevo::digest
