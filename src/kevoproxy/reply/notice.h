#pragma once
// The compression notice in the reply: after a request made a fresh history
// summary, the user of the agent sees one line saying so. It goes into the
// reply's reasoning text, never into the answer: a streamed reply gets one extra
// event before the upstream's first (held until that first chunk shows the
// stream's ids); a JSON reply is held whole and has its first choice's message
// edited, and the relay frames the result by its length. Replies with a status
// other than 200 pass through untouched.

#include <optional>
#include <string>
#include <string_view>

#include "kevoproxy/reply/filter.h"

namespace kevo::reply {

// What a chat stream's chunks say about the completion they belong to.
struct StreamIds {
  std::string id = "kevo-proxy-notice";
  std::string model = "kevo-proxy";
  std::string created = "0";  // the number's literal text
};

// The ids of the first chunk in `events` (whole "data: {...}" events of a
// stream); none when no complete event there holds a JSON object.
std::optional<StreamIds> firstChunkIds(std::string_view events);

// The synthetic first event of a streamed reply: "data: {...}\n\n", with the
// stream's own id, model and created, so that it reads as one of its chunks.
std::string noticeEvent(std::string_view notice, const StreamIds& ids = {});

// A held-back JSON reply with the notice in its first message's
// "reasoning_content"; any other body comes back unchanged.
std::string withNotice(std::string_view body, std::string_view notice);

// One per reply that carries a notice; used by one request only (no lock).
class notifyWriter : public Filter {
 public:
  explicit notifyWriter(std::string notice) : notice_(std::move(notice)) {}

  void writeHeader(ReplyHead& head) override;
  void write(std::string_view chunk, std::string& out) override;
  // Sends the held-back body, edited (or the held start of a stream).
  void finish(std::string& out) override;

 private:
  enum class Mode { pass, stream, held };
  // The notice event, then the stream's start held so far.
  void sendEvent(std::string& out);
  std::string notice_;
  Mode mode_ = Mode::pass;
  bool eventSent_ = false;
  bool finished_ = false;
  std::string buf_;  // the held JSON body, or the start of a stream
};

}  // namespace kevo::reply
