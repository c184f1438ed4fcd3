/*
 * Checks how a notice gets into a chat reply, as an extra first event of a stream or as reasoning
 * text inside a JSON body. The pure functions noticeEvent, withNotice and firstChunkIds are
 * compared byte for byte. The notifyWriter filter is run inside a ReplyChain in the order header,
 * writes, finish, because status and content type in the header decide what it does with the body.
 */
#include "kevoproxy/reply/notice.h"

#include <memory>

#include <gtest/gtest.h>

#include "kevoproxy/reply/chain.h"

namespace kevo::reply {
namespace {

constexpr std::string_view kNotice = "[KEVO-proxy: context compressed]";

// What the client receives through a chain holding only the notice writer.
struct Sent {
  ReplyHead head;
  std::string body;
};

// Announces the chunks' summed size as Content-Length before the header goes through the chain, so
// a test can see whether the filter kept or dropped that length.
Sent through(int status, std::string contentType, std::vector<std::string> chunks) {
  ReplyChain chain;
  chain.wrap(std::make_unique<notifyWriter>(std::string(kNotice)), FinishRank::notice);
  Sent s;
  s.head.status = status;
  s.head.set("Content-Type", std::move(contentType));
  size_t len = 0;
  for (const auto& c : chunks) len += c.size();
  s.head.set("Content-Length", std::to_string(len));
  chain.writeHeader(s.head);
  for (const auto& c : chunks) s.body.append(chain.write(c));
  s.body.append(chain.finish());
  return s;
}

TEST(NoticeEvent, ExactBytes) {
  EXPECT_EQ(
      noticeEvent("N <1>"),
      "data: "
      R"({"choices":[{"delta":{"reasoning_content":"N \u003c1\u003e\n\n","role":"assistant"},"finish_reason":null,"index":0}],"created":0,"id":"kevo-proxy-notice","model":"kevo-proxy","object":"chat.completion.chunk"})"
      "\n\n");
}

TEST(WithNotice, PlacementInTheJsonReply) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  };
  const std::string n(kNotice);
  const Case cases[] = {
      {"reasoning before the notice",
       R"({"choices":[{"message":{"content":"hi","reasoning_content":"thinking"}}],"id":12345678901234567890})",
       R"({"choices":[{"message":{"content":"hi","reasoning_content":")" + n +
           R"(\n\nthinking"}}],"id":12345678901234567890})"},
      {"no reasoning yet", R"({"choices":[{"message":{"content":"a<b"}},{"message":{}}]})",
       R"({"choices":[{"message":{"content":"a\u003cb","reasoning_content":")" + n +
           R"(\n"}},{"message":{}}]})"},
      {"null reasoning", R"({"choices":[{"message":{"reasoning_content":null}}]})",
       R"({"choices":[{"message":{"reasoning_content":")" + n + R"(\n"}}]})"},
      {"empty choices stay byte for byte", R"({ "choices" : [] })", R"({ "choices" : [] })"},
      {"an error object", R"({"error":{"message":"x"}})", R"({"error":{"message":"x"}})"},
      {"not JSON", "upstream said no", "upstream said no"},
      {"first choice without a message", R"({"choices":[{"text":"x"}]})",
       R"({"choices":[{"text":"x"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(withNotice(c.body, kNotice), c.want) << c.what;
}

TEST(NotifyWriter, StreamGetsTheEventFirstAndLosesItsLength) {
  Sent s =
      through(200, "text/event-stream; charset=utf-8", {"data: {\"a\":1}\n\n", "data: [DONE]\n\n"});
  EXPECT_EQ(s.body, noticeEvent(kNotice) + "data: {\"a\":1}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(s.head.get("Content-Length"), "");
  // A stream that ended before its first byte still carries the notice.
  EXPECT_EQ(through(200, "text/event-stream", {}).body, noticeEvent(kNotice));
}

TEST(NotifyWriter, StreamNoticeTakesTheIdsOfTheFirstChunk) {
  const std::string first =
      R"(data: {"id":"chatcmpl-7","object":"chat.completion.chunk","created":1712345678,"model":"m-1","choices":[]})"
      "\n\n";
  // The ids keep `created` as text, but the event must carry it as a bare JSON number, as the find
  // below checks.
  StreamIds ids{.id = "chatcmpl-7", .model = "m-1", .created = "1712345678"};
  // The first chunk arrives in pieces: nothing goes out before it is whole.
  ReplyChain chain;
  chain.wrap(std::make_unique<notifyWriter>(std::string(kNotice)), FinishRank::notice);
  ReplyHead head;
  head.set("Content-Type", "text/event-stream");
  chain.writeHeader(head);
  // The header isn't held for a stream, although the filter itself keeps back the first bytes
  // until it knows the ids.
  EXPECT_FALSE(head.bodyHeld);
  EXPECT_EQ(chain.write(": keep-alive\n\n"), "");
  EXPECT_EQ(chain.write(first.substr(0, 30)), "");
  // The second piece completes the chunk. The notice then goes out ahead of the keep-alive comment
  // that had been waiting, and later chunks pass straight through.
  EXPECT_EQ(chain.write(first.substr(30)), noticeEvent(kNotice, ids) + ": keep-alive\n\n" + first);
  EXPECT_EQ(chain.write("data: [DONE]\n\n"), "data: [DONE]\n\n");
  EXPECT_EQ(chain.finish(), "");
  EXPECT_NE(
      noticeEvent(kNotice, ids).find(R"("created":1712345678,"id":"chatcmpl-7","model":"m-1")"),
      std::string::npos);
  // No chunk with ids: the notice still goes out, first.
  EXPECT_EQ(firstChunkIds("data: [DONE]\n\n"), std::nullopt);
  // One line feed short, the event lacks its closing blank line, so no ids are taken although
  // their text is complete.
  EXPECT_EQ(firstChunkIds(first.substr(0, first.size() - 1)), std::nullopt);
}

// A JSON body can be edited only when it is whole, so both writes return nothing and finish
// returns the edited reply.
TEST(NotifyWriter, JsonReplyIsHeldBackAndEditedOnce) {
  ReplyChain chain;
  chain.wrap(std::make_unique<notifyWriter>(std::string(kNotice)), FinishRank::notice);
  ReplyHead head;
  head.set("Content-Type", "application/json");
  head.set("Content-Length", "40");
  chain.writeHeader(head);
  EXPECT_TRUE(head.bodyHeld);  // the relay frames the edited body by its length
  EXPECT_EQ(chain.write(R"({"choices":[{"message":)"), "");
  EXPECT_EQ(chain.write(R"({"content":"x"}}]})"), "");
  EXPECT_EQ(chain.finish(), R"({"choices":[{"message":{"content":"x","reasoning_content":")" +
                                std::string(kNotice) + R"(\n"}}]})");
  EXPECT_EQ(chain.finish(), "");
}

TEST(NotifyWriter, OtherStatusesPassUntouched) {
  for (int status : {400, 404, 500, 502}) {
    const std::string body = R"({"error":{"message":"no","choices":[{"message":{}}]}})";
    Sent s = through(status, "application/json", {body});
    EXPECT_EQ(s.body, body) << status;
    EXPECT_EQ(s.head.get("Content-Length"), std::to_string(body.size())) << status;
  }
  // The content type alone would call for a notice here; the 503 outranks it.
  Sent s = through(503, "text/event-stream", {"data: x\n\n"});
  EXPECT_EQ(s.body, "data: x\n\n");
}

}  // namespace
}  // namespace kevo::reply
