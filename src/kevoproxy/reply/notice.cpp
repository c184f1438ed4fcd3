#include "kevoproxy/reply/notice.h"

#include <optional>
#include <utility>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/json/write.h"

namespace kevo::reply {

std::string noticeEvent(std::string_view notice) {
  std::string reasoning(notice);
  reasoning += "\n\n";
  const json::Value chunk(json::Object{
      {"choices", json::Value(json::Array{json::Value(json::Object{
                      {"delta", json::Value(json::Object{
                                    {"reasoning_content", json::Value(std::move(reasoning))},
                                    {"role", "assistant"}})},
                      {"finish_reason", nullptr},
                      {"index", json::Value::integer(0)}})})},
      {"created", json::Value::integer(0)},
      {"id", "kevo-proxy-notice"},
      {"model", "kevo-proxy"},
      {"object", "chat.completion.chunk"},
  });
  std::string out = "data: ";
  json::writeCompact(chunk, out);
  out += "\n\n";
  return out;
}

std::string withNotice(std::string_view body, std::string_view notice) {
  std::optional<json::Value> v = json::parse(body);
  if (!v || !v->isObject()) return std::string(body);
  json::Value* choices = v->find("choices");
  if (!choices || !choices->isArray() || choices->arr().empty()) return std::string(body);
  json::Value* msg = choices->arr().front().find("message");
  if (!msg || !msg->isObject()) return std::string(body);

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
  if (head.status != 200) {
    mode_ = Mode::pass;
    return;
  }
  // The body's length changes either way: the relay frames what comes out.
  head.erase("Content-Length");
  mode_ = head.get("Content-Type").find("text/event-stream") != std::string_view::npos
              ? Mode::stream
              : Mode::held;
}

void notifyWriter::write(std::string_view chunk, std::string& out) {
  switch (mode_) {
    case Mode::pass:
      out.append(chunk);
      return;
    case Mode::stream:
      if (!eventSent_) {
        out += noticeEvent(notice_);
        eventSent_ = true;
      }
      out.append(chunk);
      return;
    case Mode::held:
      buf_.append(chunk);
      return;
  }
}

void notifyWriter::finish(std::string& out) {
  if (finished_) return;
  finished_ = true;
  if (mode_ == Mode::stream && !eventSent_) {
    // A stream that ended before its first byte still shows the notice.
    out += noticeEvent(notice_);
    eventSent_ = true;
  } else if (mode_ == Mode::held) {
    out += withNotice(buf_, notice_);
    buf_.clear();
  }
}

}  // namespace kevo::reply
