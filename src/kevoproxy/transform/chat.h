#pragma once
// The chat-completions request transformation: the entry point of every saving
// the proxy makes on a "messages" conversation.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kevoproxy/config/settings.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/transform/conversation.h"
#include "kevoproxy/transform/prune.h"

namespace kevo::transform {

// What the handler hands over: the request as it will be forwarded.
struct ChatRequest {
  std::string_view method;
  std::string_view path;           // the upstream path (after routing and rewrite)
  std::string_view authorization;  // the Authorization header value, empty when absent
  std::string_view upstreamName;
  std::string_view upstreamURL;  // the chosen upstream's configured URL
  // The conversation's memory and governor; none rewrites from the request alone.
  Conversation* conversation = nullptr;
};

struct ChatOutcome {
  int64_t summarized = 0;  // older messages a summary stands for; 0 when none
  std::string notice;      // compression notice, empty when none is due
  int64_t saved = 0;       // estimated tokens taken off the request
};

// A chat body on its way through the request stages: parsed once, rewritten in
// place by each stage, written back once at the end (writeChat).
struct ChatDoc {
  json::Value root;    // an object whose "messages" is a non-empty list
  int64_t before = 0;  // estTokens of the messages as received
  tStats tally;        // what pruning did
  bool keyFilled = false;
  int64_t summarized = 0;  // older messages a summary stands for
  bool freshSummary = false;
  int64_t trimmed = 0;          // messages dropped to fit the context window
  bool shaped = false;          // request shaping changed the body
  bool noticesDropped = false;  // our own notices taken out of the history
  // Per message, the bytes kept for it by the conversation's memory (null: write its
  // tree), while the list is as the walk left it; a stage that changes the list
  // clears them.
  std::vector<std::shared_ptr<const std::string>> entryBytes;

  // Looked up afresh each time: stages may add members to the root, which moves it.
  json::Array& messages() { return root.find("messages")->arr(); }
  bool changed() const {
    return tally.any() || keyFilled || summarized > 0 || trimmed > 0 || shaped || noticesDropped;
  }
};

// The parse stage: a document when the body is a JSON object with a non-empty
// "messages" list, else none (the body then goes on untouched).
std::optional<ChatDoc> parseChat(std::string_view body);

// The pruning stage (masking, duplicates, digests, cuts, clearing, reasoning).
void pruneChat(ChatDoc& doc, const Settings& s, Remembered* memory = nullptr);

// The prompt cache key: the conversation's fingerprint, taken before any summary or
// trimming so it stays stable over the conversation's life. An existing non-empty
// key is kept.
void fillPromptKey(ChatDoc& doc, const Settings& s);

// The context cap: drops the oldest turns until the history fits the context
// window with room for the reply (sets doc.trimmed).
void capContext(ChatDoc& doc, const Settings& s);

// Request shaping: terse directive, effort and output cap on tool-resume turns, the
// tool list (sets doc.shaped).
void shapeChat(ChatDoc& doc, const Settings& s);

// The write-back stage: when any stage changed something, serializes the tree into
// `body`, adds the saving to the counters and logs the request's line. Returns the
// summarized count and the notice (after a fresh summary).
ChatOutcome writeChat(ChatDoc& doc, const ChatRequest& req, std::string& body);
// The same, serializing into spare's capacity (cleared first) instead of a new
// string; afterwards spare holds the previous body, so that a caller that keeps
// buffers between requests loses none of them. Without a change spare is left
// alone.
ChatOutcome writeChat(ChatDoc& doc, const ChatRequest& req, std::string& body, std::string& spare);

// The chat stages run in two synchronous halves with the history summary (awaited
// by the handler) between them. The handler, the tests and the benchmarks all call
// these two.
//
// The first half: the rewrite budget, parse, prune, prompt key. A document when the
// body is a chat conversation the proxy may rewrite; none leaves the body as it came.
std::optional<ChatDoc> chatPrepare(const ChatRequest& req, std::string_view body,
                                   const Settings& s);
// The second half: context cap, shaping, write back (into spare's capacity, as
// writeChat does).
ChatOutcome chatFinish(ChatDoc& doc, const ChatRequest& req, std::string& body, std::string& spare,
                       const Settings& s);

// Both halves without a summary between them. Rewrites `body` in place when a stage
// changed something; otherwise leaves the received bytes untouched. Never throws and
// never fails the request: a failure is logged and counted and the received bytes
// go on.
ChatOutcome transformRequest(const ChatRequest& req, std::string& body, const Settings& s);

// Logs a stage's failure once and counts it (stage_failures).
void stageFailed(std::string_view stage, std::string_view what) noexcept;

// Runs f, a stage over a chat document. On an exception the failure is logged and
// counted and false is returned, so the caller forwards what it received.
template <class F>
bool guardedStage(std::string_view stage, F&& f) noexcept {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    stageFailed(stage, e.what());
  } catch (...) {
    stageFailed(stage, "unknown exception");
  }
  return false;
}

// The token estimate used everywhere: compact serialization length / 4.
int64_t estTokens(const json::Value& messages);
int64_t estTokens(const json::Array& messages);

// Makes `bytes` the request body. The handler sets Content-Length from the body's
// size when it forwards, so replacing the bytes is all a stage does.
void putBody(std::string& body, std::string&& bytes);

// The saving bar: 12 cells, the filled share being the saved share.
std::string bar(int64_t before, int64_t after);

// The compression notice for a fresh summary covering `summarized` messages.
std::string compressionNotice(int64_t summarized, int64_t before, int64_t after, int64_t filtered);

// The per-request log line of a rewritten request.
std::string transformLogLine(std::string_view method, std::string_view path, size_t messages,
                             int64_t before, int64_t after, const tStats& t, int64_t summarized,
                             int64_t trimmed);

}  // namespace kevo::transform
