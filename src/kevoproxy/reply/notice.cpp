/*
 * Puts a notice into the reasoning text of a chat reply, as an extra event in a stream or as an
 * edit of a JSON body. The head decides between passing through, streaming and holding, so
 * writeHeader must run before the first write. In a stream, bytes are buffered until a chunk's ids
 * can be read, the notice event is sent with them, and later bytes pass straight through. A JSON
 * body is buffered whole and edited at finish.
 */
#include "kevoproxy/reply/notice.h"

#include <optional>
#include <utility>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/json/write.h"

namespace kevo::reply {

namespace {

// The start of a stream held back while its first chunk is awaited: past this,
// the notice goes out without the stream's ids rather than delay the reply.
constexpr size_t kMaxHeldStreamStart = 64 * 1024;

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<StreamIds> firstChunkIds(std::string_view events) {
  // Only complete events: a chunk split across reads is read once it is whole.
  const size_t end = events.rfind("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  // Cuts off an unfinished event at the end but keeps the line feed that closes the last complete
  // line.
  std::string_view rest = events.substr(0, end + 1);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("data:")) continue;
    const std::optional<json::Value> v = json::parse(trimBlank(line.substr(5)));
    // Data that is no JSON object, such as the "[DONE]" marker, is passed over and the search goes
    // on.
    if (!v || !v->isObject()) continue;
    // A field that is absent or of another type keeps its default, so a result can mix real and
    // default ids.
    StreamIds ids;
    if (const json::Value* id = v->find("id"); id && id->isString()) ids.id = id->str();
    if (const json::Value* m = v->find("model"); m && m->isString()) ids.model = m->str();
    if (const json::Value* c = v->find("created"); c && c->isNumber())
      ids.created = c->numberText();
    return ids;
  }
  return std::nullopt;
}

std::string noticeEvent(std::string_view notice, const StreamIds& ids) {
  std::string reasoning(notice);
  reasoning += "\n\n";
  const json::Value chunk(json::Object{
      {"choices", json::Value(json::Array{json::Value(json::Object{
                      {"delta", json::Value(json::Object{
                                    {"reasoning_content", json::Value(std::move(reasoning))},
                                    {"role", "assistant"}})},
                      {"finish_reason", nullptr},
                      {"index", json::Value::integer(0)}})})},
      {"created", json::Value::number(ids.created)},
      {"id", ids.id},
      {"model", ids.model},
      {"object", "chat.completion.chunk"},
  });
  // Compact output has no raw line feeds, since JSON escapes those in strings, so the event stays
  // on one data line.
  std::string out = "data: ";
  json::writeCompact(chunk, out);
  out += "\n\n";
  return out;
}

// Each early return hands back the body as it came; only an edited body is written anew from the
// parsed value.
std::string withNotice(std::string_view body, std::string_view notice) {
  std::optional<json::Value> v = json::parse(body);
  if (!v || !v->isObject()) return std::string(body);
  json::Value* choices = v->find("choices");
  if (!choices || !choices->isArray() || choices->arr().empty()) return std::string(body);
  json::Value* msg = choices->arr().front().find("message");
  if (!msg || !msg->isObject()) return std::string(body);

  // The notice goes first: with earlier reasoning "abc" the result is the notice, a blank line and
  // "abc".
  std::string reasoning(notice);
  const json::Value* prev = msg->find("reasoning_content");
  if (prev && prev->isString()) {
    reasoning += "\n\n";
    reasoning += prev->str();
  } else {
    reasoning += "\n";
  }
  msg->set("reasoning_content", json::Value(std::move(reasoning)));
  return json::writeCompact(*v);
}

void notifyWriter::writeHeader(ReplyHead& head) {
  // Without this, an error body would be held and parsed as if it were a completion.
  if (head.status != 200) {
    mode_ = Mode::pass;
    return;
  }
  if (head.get("Content-Type").find("text/event-stream") != std::string_view::npos) {
    // One more event: the relay frames the stream (chunked, or to the close).
    head.erase("Content-Length");
    mode_ = Mode::stream;
  } else {
    // The edit changes the body's length, so the head cannot go out before finish has produced the
    // result.
    head.bodyHeld = true;
    mode_ = Mode::held;
  }
}

void notifyWriter::sendEvent(std::string& out) {
  // When the size limit or the end of the stream comes before any ids, the defaults are used. The
  // ids are read from buf_ here, so it may be cleared only afterwards.
  out += noticeEvent(notice_, firstChunkIds(buf_).value_or(StreamIds{}));
  out += buf_;
  buf_.clear();
  eventSent_ = true;
}

void notifyWriter::write(std::string_view chunk, std::string& out) {
  switch (mode_) {
    case Mode::pass:
      out.append(chunk);
      return;
    case Mode::stream:
      if (eventSent_) {
        out.append(chunk);
        return;
      }
      buf_.append(chunk);
      // The buffer is searched from its start on every chunk, since an event may be completed by a
      // later one; the size limit also bounds that work.
      if (firstChunkIds(buf_) || buf_.size() >= kMaxHeldStreamStart) sendEvent(out);
      return;
    case Mode::held:
      buf_.append(chunk);
      return;
  }
}

void notifyWriter::finish(std::string& out) {
  // A second call must not add the notice again: in held mode it would append another, empty
  // result.
  if (finished_) return;
  finished_ = true;
  if (mode_ == Mode::stream && !eventSent_) {
    // A stream that ended before its first chunk still shows the notice.
    sendEvent(out);
  } else if (mode_ == Mode::held) {
    out += withNotice(buf_, notice_);
    buf_.clear();
  }
}

}  // namespace kevo::reply
