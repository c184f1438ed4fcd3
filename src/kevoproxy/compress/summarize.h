#pragma once
// The summarization request: the transcript of the messages to summarize, the
// fixed instruction prompt before it, and one chat-completions call that returns
// the model's summary. Judging whether a summary is usable is the driver's job.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kevoproxy/json/value.h"
#include "kevoproxy/net/url.h"

namespace kevo::compress {

// Messages longer than this (bytes) are cut to head and tail in the transcript ...
inline constexpr size_t kRenderLimit = 2400;
// ... keeping this much at each end.
inline constexpr int64_t kRenderHeadTail = 1200;
// The whole summarization exchange.
inline constexpr std::chrono::seconds kSummaryTimeout{150};

inline constexpr std::string_view kMultimodalPlaceholder =
    "[multimodal content: vision/image parts omitted from summary; originals are preserved in "
    "flight]";

// The instruction prompt; the text to summarize follows it directly.
extern const std::string_view kSummaryPrompt;

// A tool call whose function name is one of the write tools: "write", "edit",
// "patch", "multitool", "apply_patch" (exact, case-sensitive).
bool isWriteCall(const json::Value& toolCall);
// The message carries at least one write call.
bool hasWriteCall(const json::Value& message);

// The transcript: per message "label:\ntext\n\n", the label being the role (and
// "/name"), the text its content (a placeholder for content parts) and its tool
// calls; long texts are cut to head and tail unless the message writes a file.
std::string renderForSummary(const json::Array& messages, size_t from, size_t to);
inline std::string renderForSummary(const json::Array& messages) {
  return renderForSummary(messages, 0, messages.size());
}

// text unchanged when at most limit bytes, else its first limit bytes and "…".
std::string truncStr(std::string_view text, size_t limit);

// The compact JSON body of the summarization request.
std::string summaryRequestBody(std::string_view model, std::string_view text, int64_t maxTokens);

// A summary or the reason there is none: exactly one of the two is non-empty.
struct SummaryResult {
  std::string summary;
  std::string error;

  static SummaryResult made(std::string text) { return {std::move(text), {}}; }
  static SummaryResult failed(std::string why) { return {{}, std::move(why)}; }
};

// Reads a summarization reply: status line text ("503 Service Unavailable"),
// status code and body.
SummaryResult readSummaryReply(unsigned status, std::string_view statusText, std::string_view body);

// One summarization call. url carries scheme, user information and host, and in
// its target the path to post to.
struct SummaryCall {
  net::Url url;
  std::string model;
  std::string text;           // what follows the prompt
  std::string authorization;  // sent as given when not empty
  int64_t maxTokens = 0;
  std::chrono::milliseconds timeout = kSummaryTimeout;
};

// Posts the request through the shared outbound client (certificate checks per
// the live insecureTLS flag). Never throws: every failure is the result's error.
boost::asio::awaitable<SummaryResult> summarizeViaUpstream(SummaryCall call);

}  // namespace kevo::compress
