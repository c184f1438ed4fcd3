#pragma once
// The process-wide logger. Every line begins "YYYY/MM/DD HH:MM:SS " (local time).
// Thread-safe. Never pass a secret: upstream URLs go through their redacted form.
//
// Lines are buffered in memory and written by a background thread in batches,
// so a request's log line costs no system call. A line reaches its sinks within
// a quarter of a second, at flush(), at init() and at process exit. Should the
// writer fall behind by more than a few megabytes, further lines are counted
// and the count is logged in their place.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kevo::log {

// Sinks: the file (appended; skipped when empty) and, when asked, standard error.
// Before init, lines go to standard error. Lines logged before the call reach
// the old sinks first.
void init(const std::string& filePath, bool toStderr);
void line(std::string_view text);

// Writes every line logged so far to the sinks before it returns (shutdown,
// signals, and readers of the file such as tests).
void flush();

// Lines dropped so far because the writer fell behind.
uint64_t droppedLines();

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kevo::log
