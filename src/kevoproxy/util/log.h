#pragma once
// The process-wide logger. Every line begins "YYYY/MM/DD HH:MM:SS " (local time).
// Thread-safe. Never pass a secret: upstream URLs go through their redacted form.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kevo::log {

// Sinks: the file (appended; skipped when empty) and, when asked, standard error.
// Before init, lines go to standard error.
void init(const std::string& filePath, bool toStderr);
void line(std::string_view text);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kevo::log
