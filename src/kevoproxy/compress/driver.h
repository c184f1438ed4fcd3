#pragma once
// The history summary stage: once the older part of a conversation passes a
// token threshold, a model summarizes it and every later request of the
// conversation carries the summary in its place; as the conversation grows the
// summary is extended with the messages added since.
//
// maybeCompress is awaited by the chat stage between the prompt key and the
// context cap. Only the request that finds a summary due waits for the
// summarizer; the conversation's lock is released around that call, so other
// requests of the conversation go on with the summary they have.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kevoproxy/compress/sessions.h"
#include "kevoproxy/compress/summarize.h"
#include "kevoproxy/config/settings.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/net/url.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/prompt_cache.h"
#include "kevoproxy/transform/walk.h"

namespace kevo::compress {

// After a failed or rejected summary, no new attempt for this long.
inline constexpr std::chrono::seconds kRetryDelay{300};
// Shortest acceptable summary (bytes).
inline constexpr size_t kMinSummaryBytes = 4;

// Where summaries go when summarizeUpstream names a usable upstream.
struct SummaryTarget {
  net::Url url;      // with the path to post to in its target
  std::string host;  // host with port as configured, compared with the request's
};

// What the stage needs of the request, all from the handler's one snapshot.
struct CompressRequest {
  std::string_view model;                        // the body's "model", empty when absent
  const net::Url* upstream = nullptr;            // the request's upstream; none: no compression
  std::string_view upstreamHost;                 // its host with port as configured
  std::string_view upstreamBasePath;             // the path of its configured URL
  std::string_view path;                         // the path the request is forwarded to
  std::string_view authorization;                // the forwarded Authorization value
  std::optional<SummaryTarget> summarizeTarget;  // resolved summarizeUpstream, if any
  std::string_view summarizeModel;               // empty: the request's model
  transform::PromptCacheFigures promptCache;     // the conversation's prompt-cache figures
  // Under caching a summary is a cut: it goes in only when this allows (none: at once).
  transform::CutGovernor governor;
};

using Summarizer = std::function<boost::asio::awaitable<SummaryResult>(SummaryCall)>;

// Summary sessions shared with other instances of the proxy (a shared store),
// so that a conversation is summarized once, by one instance at a time, and
// every instance uses the summary. A call that fails answers none (the session
// then goes on with this process's own state); writes do not wait.
class SharedSessions {
 public:
  virtual ~SharedSessions() = default;
  // The session as the instances left it (sessionStateText); none inside when
  // there is none.
  virtual boost::asio::awaitable<std::optional<std::optional<std::string>>> load(
      const std::string& key) = 0;
  virtual void save(const std::string& key, std::string state) = 0;
  // The same, answering once the store has it: a summary made on a request's
  // path is there for the conversation's next request, whichever instance
  // takes it.
  virtual boost::asio::awaitable<void> saveWaiting(const std::string& key, std::string state) = 0;
  // The session's summary lock for at most lease: true when taken, false when
  // another instance holds it.
  virtual boost::asio::awaitable<std::optional<bool>> lock(const std::string& key,
                                                           std::chrono::milliseconds lease) = 0;
  virtual void unlock(const std::string& key) = 0;
};

// A session's summaries and retry time as text, and back (its running flag and
// use time stay the process's own). False when the text is not a session's.
std::string sessionStateText(const sessionState& st);
bool readSessionState(std::string_view text, sessionState& st);

// What the stage depends on. The process has one (driverDeps()); tests replace
// members (clock, summarizer, timeout) while no request is in flight.
struct DriverDeps {
  std::function<TimePoint()> now;
  Summarizer summarize;
  SessionTable* sessions = nullptr;
  std::chrono::milliseconds summaryTimeout = kSummaryTimeout;
  SharedSessions* shared = nullptr;  // set once at start-up with a shared store
};

// System clock, summarizeViaUpstream, sessions().
DriverDeps& driverDeps();

// Replaces doc's messages by the summarized form when the conversation has an
// accepted summary; sets doc.summarized, and doc.freshSummary when this very
// call made the summary. Never throws for a summarizer failure: the request
// goes on with the previous summary, or uncompressed, and the failure is logged.
//
// While the provider caches prompts the summary is made off the request path: the
// request that finds one due goes on without it, and the summary goes in at the
// first later request the governor allows.
boost::asio::awaitable<void> maybeCompress(transform::ChatDoc& doc, const CompressRequest& req,
                                           const Settings& s,
                                           const DriverDeps& deps = driverDeps());

// ---- The rules, as pure functions ------------------------------------------

// End (exclusive) of the compressible span: the last user message when it lies
// before the last keepRecent messages, else length - keepRecent (may be <= 0).
int64_t spanEnd(const json::Array& messages, int64_t keepRecent);

// First index below end whose message is not a system message; end if none.
size_t firstNonSystem(const json::Array& messages, size_t end);

// estTokens of messages[from, to).
int64_t estTokensRange(const json::Array& messages, size_t from, size_t to);

// The threshold and interval after the cache-hit deferral: while the provider
// caches prompts, summarizing throws that cache away, so both are raised fourfold
// (the threshold capped by the context window's share).
struct DueRule {
  int64_t threshold;
  int64_t every;
};
DueRule effectiveRule(const Settings& s, const transform::PromptCacheFigures& cache);

// A summary of len bytes for a span of spanTokens, with a previous summary of
// prevLen bytes covering sumLen messages (0: none), is not degenerate.
bool summaryAccepted(size_t len, int64_t sumLen, size_t prevLen, int64_t spanTokens);

// The message standing for the first sumLen messages.
json::Value summaryMsg(int64_t sumLen, std::string_view sumText);

// Indexes of the messages of [from, to) kept verbatim after the summary: those
// with content parts, and the last write turn (assistant message with a write
// call plus its directly following results).
std::vector<size_t> spanKeepers(const json::Array& messages, size_t from, size_t to);

// The forwarded list with the summary in place of messages [start, sumLen): the
// leading system messages, the summary message, the keepers, then the rest. The
// cut never separates an assistant message from its tool results.
json::Array applySummary(json::Array messages, int64_t sumLen, size_t start,
                         std::string_view sumText);

// The text handed to the summarizer: the transcript of [start, end), or with a
// previous summary, that summary and the transcript of [sumLen, end) to fold in.
std::string summaryInput(const json::Array& messages, size_t start, size_t end, int64_t sumLen,
                         std::string_view sumText);

}  // namespace kevo::compress
