#pragma once
// The compression notice in the reply: after a request made a fresh history
// summary, the user of the agent sees one line saying so. It goes into the
// reply's reasoning text, never into the answer: a streamed reply gets one extra
// event before the upstream's first; a JSON reply has its first choice's message
// edited. Replies with a status other than 200 pass through untouched.

#include <string>
#include <string_view>

#include "kevoproxy/reply/filter.h"

namespace kevo::reply {

// The synthetic first event of a streamed reply: "data: {...}\n\n".
std::string noticeEvent(std::string_view notice);

// A held-back JSON reply with the notice in its first message's
// "reasoning_content"; any other body comes back unchanged.
std::string withNotice(std::string_view body, std::string_view notice);

// One per reply that carries a notice; used by one request only (no lock).
class notifyWriter : public Filter {
 public:
  explicit notifyWriter(std::string notice) : notice_(std::move(notice)) {}

  void writeHeader(ReplyHead& head) override;
  void write(std::string_view chunk, std::string& out) override;
  // Sends the held-back body, edited.
  void finish(std::string& out) override;

 private:
  enum class Mode { pass, stream, held };
  std::string notice_;
  Mode mode_ = Mode::pass;
  bool eventSent_ = false;
  bool finished_ = false;
  std::string buf_;
};

}  // namespace kevo::reply
