/*
 * Renders messages as a plain-text transcript, posts a transcript behind a fixed prompt to a chat
 * endpoint, and turns the reply into summary text or a failure reason. summarizeViaUpstream runs
 * the exchange: summaryRequestBody builds the JSON, the shared outbound client sends it, and
 * readSummaryReply judges status and body. renderForSummary works separately and decides how much
 * of each message the summarizer gets to see. Nothing here keeps state between calls.
 */
#include "kevoproxy/compress/summarize.h"

#include <array>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/net/basic_auth.h"
#include "kevoproxy/net/http_client.h"
#include "kevoproxy/transform/prune.h"

namespace kevo::compress {
namespace {

// Matched exactly, including case. Adding a name also exempts messages with that call from pruning
// in renderForSummary.
constexpr std::array<std::string_view, 5> kWriteTools = {"write", "edit", "patch", "multitool",
                                                         "apply_patch"};
constexpr size_t kErrorExcerpt = 200;

// The result points into v, so v must outlive it.
std::string_view stringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->strOr() : std::string_view{};
}

// Blank input gives an empty view. For " ok\n" the first kept index is 1 and the last is 2, so two
// characters remain.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// The transcript is appended directly after this text, so the closing blank line is what separates
// the two. The pruning marker quoted in the rules helps only while it matches the marker that
// pruned messages really carry.
const std::string_view kSummaryPrompt =
    "You are compressing an AI coding agent's conversation history to free context space. Your "
    "output will REPLACE that history \u2014 the agent will see ONLY your summary, so it must "
    "contain everything needed to continue the task without losing actionable information.\n"
    "\n"
    "Reply with EXACTLY these sections, in this order:\n"
    "\n"
    "## Task\n"
    "<one sentence: what the user asked for>\n"
    "\n"
    "## Constraints\n"
    "<user rules, preferences and constraints that must keep being followed, verbatim where "
    "possible; write None if none>\n"
    "\n"
    "## User Turns\n"
    "<every user message in order, each compressed to its full instruction \u2014 user messages "
    "are small and must never be dropped>\n"
    "\n"
    "## Files\n"
    "<every file path read or modified \u2014 what was observed/changed and why>\n"
    "\n"
    "## Decisions\n"
    "<choices made and their reasons>\n"
    "\n"
    "## Execution Anchors\n"
    "<exact commands, test results, error messages, commit hashes, IDs, numbers the agent may "
    "need later \u2014 quote verbatim>\n"
    "\n"
    "## State\n"
    "<what is done, what is NOT done, and the immediate next step>\n"
    "\n"
    "Rules:\n"
    "- Preserve exact file paths, line numbers, error strings, commands and identifier names.\n"
    "- Tool calls marked \"[KEVO: tool output pruned\" were cut off: never assume their full "
    "content. If a file write/edit looks cut off, mark that file as INCOMPLETE in State.\n"
    "- Completeness beats brevity: when in doubt, keep the detail. Drop only repetition and "
    "information explicitly superseded.\n"
    "- If an existing summary is provided, merge it: carry forward everything still relevant, add "
    "new facts, drop only what is now superseded.\n"
    "- Do not add information not present in the history. No text outside the sections.\n"
    "\n";

bool isWriteCall(const json::Value& toolCall) {
  const json::Value* fn = toolCall.find("function");
  if (!fn) return false;
  const std::string_view name = stringMember(*fn, "name");
  for (std::string_view w : kWriteTools)
    if (name == w) return true;
  return false;
}

// One write call among several is enough, and renderForSummary then keeps the whole message, not
// just that call.
bool hasWriteCall(const json::Value& message) {
  const json::Value* calls = message.find("tool_calls");
  if (!calls || !calls->isArray()) return false;
  for (const json::Value& c : calls->arr())
    if (isWriteCall(c)) return true;
  return false;
}

// An end beyond the list is clamped, and an empty range gives an empty string. A message with role
// "tool", name "read" and content "ok" becomes "tool/read:", a line with "ok", then a blank line.
std::string renderForSummary(const json::Array& messages, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < messages.size(); ++i) {
    const json::Value& m = messages[i];
    const json::Value* content = m.find("content");
    std::string text;
    if (content && content->isString()) {
      text = content->str();
    } else if (content && content->isArray()) {
      // The parts themselves are not transcribed; the placeholder only records that they were
      // there.
      text = kMultimodalPlaceholder;
    }
    const json::Value* calls = m.find("tool_calls");
    // Calls are added before the size check below, so long arguments count towards the limit and
    // can be pruned too.
    if (calls && calls->isArray() && !calls->arr().empty()) {
      text += "\ntool_calls: ";
      json::writeCompact(*calls, text);
    }
    // A file the agent wrote must survive whole: the summary is its only copy.
    if (text.size() > kRenderLimit && !hasWriteCall(m))
      text = transform::prunedContent(text, kRenderHeadTail, false);

    out.append(stringMember(m, "role"));
    if (const std::string_view name = stringMember(m, "name"); !name.empty())
      out.append("/").append(name);
    out.append(":\n").append(text).append("\n\n");
  }
  return out;
}

// The limit counts bytes and excludes the ellipsis, which takes three more in UTF-8: a limit of
// 200 can give 203.
std::string truncStr(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out += "\u2026";
  return out;
}

std::string summaryRequestBody(std::string_view model, std::string_view text, int64_t maxTokens) {
  std::string content;
  content.reserve(kSummaryPrompt.size() + text.size());
  content.append(kSummaryPrompt).append(text);
  // Prompt and transcript travel as a single user message. Temperature 0 keeps the wording as
  // repeatable as the model permits, and enable_thinking false asks chat templates that know the
  // switch to skip reasoning; readSummaryReply still copes with models that reason anyway.
  const json::Value body(json::Object{
      {"chat_template_kwargs", json::Value(json::Object{{"enable_thinking", false}})},
      {"max_tokens", json::Value::integer(maxTokens)},
      {"messages", json::Value(json::Array{json::Value(json::Object{
                       {"content", json::Value(std::move(content))}, {"role", "user"}})})},
      {"model", json::Value(model)},
      {"temperature", json::Value::integer(0)},
  });
  return json::writeCompact(body);
}

// The start of a reply body for a failure reason: one line, never empty.
std::string replyExcerpt(std::string_view body) {
  if (body.empty()) return "empty body";
  std::string out = truncStr(body, kErrorExcerpt);
  // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
  // non-ASCII text would be blanked along with the control characters.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return "response: " + out;
}

SummaryResult readSummaryReply(unsigned status, std::string_view statusText,
                               std::string_view body) {
  // Other 2xx codes count as failures too.
  if (status != 200) {
    return SummaryResult::failed("summarizer answered status " + std::string(statusText) + " (" +
                                 replyExcerpt(body) + ")");
  }
  // Must stay alive until the return, because the views taken below point into it.
  const std::optional<json::Value> v = json::parse(body);
  if (!v || !v->isObject()) {
    return SummaryResult::failed("summarizer reply is not a JSON object (" + replyExcerpt(body) +
                                 ")");
  }
  const json::Value* choices = v->find("choices");
  if (!choices || !choices->isArray() || choices->arr().empty()) {
    return SummaryResult::failed("summarizer reply has no choices (" + replyExcerpt(body) + ")");
  }
  if (const json::Value* msg = choices->arr().front().find("message")) {
    // Thinking models may leave the answer empty and put it in their reasoning.
    for (std::string_view key : {"content", "reasoning_content", "reasoning"}) {
      // Trimming comes before the emptiness test, so a content of just "\n" falls through to the
      // reasoning fields. The first field with text wins, and later ones are not read.
      const std::string_view text = trimSpace(stringMember(*msg, key));
      if (!text.empty()) return SummaryResult::made(std::string(text));
    }
  }
  return SummaryResult::failed("summarizer reply has no text in its first choice (" +
                               replyExcerpt(body) + ")");
}

// The call is taken by value so that it lives in the coroutine frame across the suspension; a
// reference could dangle by then.
boost::asio::awaitable<SummaryResult> summarizeViaUpstream(SummaryCall call) {
  net::Request req;
  req.method = "POST";
  // call.url is moved from here, so the credentials check below has to read req.url.
  req.url = std::move(call.url);
  req.headers.set(net::http::field::content_type, "application/json");
  // An explicit header wins over credentials in the URL. With neither, the request goes out
  // without an Authorization header.
  if (!call.authorization.empty()) {
    req.headers.set(net::http::field::authorization, call.authorization);
  } else if (req.url.hasUser) {
    // Credentials in the upstream address stand in for a missing header.
    req.headers.set(net::http::field::authorization,
                    net::basicAuth(req.url.user, req.url.password));
  }
  req.body = summaryRequestBody(call.model, call.text, call.maxTokens);

  net::FetchResult r =
      co_await net::outboundClient().fetch(std::move(req), {.timeout = call.timeout});
  // A transport failure is reported with the client's own message, before status or body are
  // looked at.
  if (r.error) co_return SummaryResult::failed(r.error.message);
  std::string reason(r.header.reason());
  // Responses may arrive without a reason phrase, so the standard one for the code is filled in
  // and the failure text still reads like "404 Not Found".
  if (reason.empty())
    reason = std::string(
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(r.status)));
  co_return readSummaryReply(r.status, std::to_string(r.status) + " " + reason, r.body);
}

}  // namespace kevo::compress
