#pragma once
// The prompt-cache figures of Anthropic messages and Responses replies. These
// replies are not metered (no counters, no rates), but their prompt and cached
// token counts tell the next request of the same upstream whether the provider's
// prompt cache is in use, which the pruning follows.

#include <cstdint>
#include <string>
#include <string_view>

#include "kevoproxy/reply/filter.h"
#include "kevoproxy/reply/usage_meter.h"

namespace kevo::reply {

// Prompt and cached tokens found in a reply; a member is -1 when never reported.
struct CacheFigures {
  int64_t input = -1;          // "input_tokens"
  int64_t cacheRead = -1;      // "cache_read_input_tokens" (Anthropic)
  int64_t cacheCreation = -1;  // "cache_creation_input_tokens" (Anthropic)
  int64_t cached = -1;         // "cached_tokens" (Responses input_tokens_details)

  // Adds what `lines` report; the largest value of each field wins (a stream
  // repeats or grows them).
  void scan(std::string_view lines);
  // (prompt, cached) as the chat meter keeps them. Anthropic's input_tokens leave
  // out what the cache read or wrote; Responses' include it. False when the reply
  // named no input tokens.
  bool pair(bool anthropic, int64_t& prompt, int64_t& cachedOut) const;
};

// Passes the reply on unchanged and, at finish, stores its figures as the host's
// cache-usage pair.
class cacheProbe : public Filter {
 public:
  cacheProbe(std::string host, bool anthropic, Meter* tables = nullptr);
  void write(std::string_view chunk, std::string& out) override;
  void finish(std::string& out) override;

  // Told the reply's (prompt, cached) figures at finish, when it reported any.
  void onCacheFigures(CacheFiguresFn fn) { onFigures_ = std::move(fn); }

 private:
  std::string host_;
  bool anthropic_;
  Meter* tables_;
  std::string carry_;  // bytes after the last line feed, not scanned yet
  CacheFigures figures_;
  CacheFiguresFn onFigures_;
};

}  // namespace kevo::reply
