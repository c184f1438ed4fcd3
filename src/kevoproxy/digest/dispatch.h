#pragma once
// Choosing and applying a digest for a stale tool output, the acceptance rule,
// and the two generic digests (kept lines, compact JSON).
// Pure text functions: no state, no counters, no logging, never fail. Lengths are
// bytes of UTF-8. Every pattern is compiled once at start-up and only read after.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kevo::digest {

// Outputs shorter than this are never digested.
inline constexpr size_t kMinOutputBytes = 400;
// A digest must save at least this many bytes...
inline constexpr size_t kMinSavedBytes = 200;
// ...and be at most 17/20 of the output.
inline constexpr size_t kRatioNum = 17;
inline constexpr size_t kRatioDen = 20;
// Any text containing this was already pruned by an earlier pass.
inline constexpr std::string_view kMarkerPrefix = "[KEVO:";

// The digest of `output` when one applies and saves enough, else `output` itself.
// tool: the tool's name as the agent called it; command: the shell command from
// the call's arguments (may be empty).
std::string filterToolOutput(std::string_view tool, std::string_view command,
                             std::string_view output);

// Takes a call key (tool name, NUL, arguments text) apart into (tool, command).
// The command is the first of "command", "cmd", "script" whose value is a string.
std::pair<std::string, std::string> commandFromKey(std::string_view key);

// True when s contains at least one of the needles (case-sensitive).
bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles);

// s without terminal control sequences and operating-system commands.
std::string stripANSI(std::string_view s);

// The digest when it differs, is not empty, saves at least kMinSavedBytes and is
// at most 17/20 of the output; otherwise the output.
std::string neverWorse(std::string_view output, std::string digest);

// The lines of `text` that `keep` accepts, joined with "\n". Each line is seen as
// a terminal shows it (line-ending carriage returns dropped, redrawn progress
// reduced to its final state), trimmed, and never empty.
std::string keepLines(std::string_view text, const std::function<bool(std::string_view)>& keep);

// Multi-line JSON re-serialized compactly; a top-level array of more than 100
// elements keeps its first 60 and last 20. Anything else comes back unchanged.
std::string compactJSON(std::string_view text);

}  // namespace kevo::digest
