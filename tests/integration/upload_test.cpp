// Request bodies that no stage reads (other paths, bypassed upstreams) go
// upstream as they arrive: the upstream sees the first bytes before the client
// sent the last, the program never holds such a body whole, and a client or an
// upstream that fails half-way leaves nothing behind.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/json/parse.h"

namespace kevo::itest {
namespace {

using namespace std::chrono_literals;

// Gives the peak resident memory of a process in kB, as the kernel keeps it in VmHWM, so memory
// freed again before the reading still counts. stoll skips the blanks before the figure and stops
// at the unit. The result is -1 when the process is gone or the line is missing.
int64_t peakRssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return -1;
}

// The text ends with the blank line, so body bytes can follow directly. extra must be whole header
// lines, each with its own CRLF, because Content-Length is appended right after it. length is what
// the request promises; a test may send less.
std::string head(std::string_view target, size_t length, std::string_view extra = {}) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: a\r\nX-Mock-Echo: 1\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Bytes that show where they were cut or shifted.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The step of 7 visits all 26 letters before it repeats, and i / 251 shifts the sequence by one
  // letter every 251 bytes, so a cut at a multiple of 26 shows too. Byte 250 is 'i'; byte 251 is
  // (1757 + 1) % 26 = 16, 'q', where the plain step would give 'p'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // The program object comes first because its port goes into the configuration it is started
    // with. Both upstream names lead to the same mock; only "raw" is listed as bypassed.
    prog_ = std::make_unique<Program>("upload");
    port_ = prog_->port();
    ASSERT_TRUE(prog_->start(R"({"port":)" + std::to_string(port_) +
                             R"(,"upstreams":{"default":"http://127.0.0.1:)" +
                             std::to_string(mock_.port()) + R"(","raw":"http://127.0.0.1:)" +
                             std::to_string(mock_.port()) + R"("},"bypassedUps":["raw"]})"));
  }

  // Declared before prog_, so it is destroyed after it: the program goes while its upstream still
  // exists.
  Mock mock_;
  uint16_t port_ = 0;
  std::unique_ptr<Program> prog_;
};

TEST_F(Upload, UpstreamGetsTheFirstBytesBeforeTheClientSentTheRest) {
  struct Case {
    const char* what;
    const char* target;
  };
  const Case cases[] = {
      {"a path no stage rewrites", "/v1/files"},
      {"a chat body for a bypassed upstream", "/raw/v1/chat/completions"},
  };
  const std::string body = pattern(1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from no open upstream connection, so that one left by the previous case cannot
    // satisfy the wait for this request.
    ASSERT_TRUE(mock_.waitOpen(0, 5s));
    Client cl(port_);
    // The upstream closes after each reply, so an open connection means this request.
    cl.send(head(c.target, body.size(), "X-Mock-Close: 1\r\n"));
    // 300 KiB of the 1 MiB go out now; the other 724 KiB are held back until the upstream
    // connection has been seen.
    cl.send(std::string_view(body).substr(0, 300 * 1024));
    EXPECT_TRUE(mock_.waitOpen(1, 5s)) << "nothing went upstream before the whole body was in";
    cl.send(std::string_view(body).substr(300 * 1024));
    Reply r = cl.read();
    ASSERT_EQ(r.status, 200) << r.body;
    auto echo = json::parse(r.body);
    ASSERT_TRUE(echo);
    // Compared as a bool, so a failure does not print two strings of a megabyte.
    EXPECT_EQ(echo->find("body")->strOr() == body, true) << "the body arrived changed";
    EXPECT_EQ(echo->find("body_len")->asInt(), static_cast<int64_t>(body.size()));

    // The connection goes on with a next request.
    cl.send("GET /v1/models HTTP/1.1\r\nHost: a\r\nX-Mock-Close: 1\r\n\r\n");
    // Body bytes left unread on the connection would be taken for the start of this request and
    // spoil it.
    EXPECT_EQ(cl.read().status, 200);
  }
}

// The body in chunks of `piece` bytes, without the last chunk.
std::string chunked(std::string_view body, size_t piece) {
  // Each chunk is its size in hex, CRLF, the data, CRLF: "hello world" in pieces of 5 gives chunks
  // of 5, 5 and 1 bytes. An empty body gives an empty string. The caller adds the closing "0"
  // chunk, which lets a test pause in mid-body.
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string_view part = body.substr(i, piece);
    char line[24];
    std::snprintf(line, sizeof line, "%zx\r\n", part.size());
    out.append(line).append(part).append("\r\n");
  }
  return out;
}

// The framing fields the upstream saw, from the mock's echo.
std::map<std::string, std::string> framing(const json::Value& echo) {
  // Callers compare the whole map, so a test also fails when the other framing field is present.
  // Names match in this exact case only.
  std::map<std::string, std::string> out;
  for (const auto& h : echo.find("headers")->arr())
    if (h.arr()[0].str() == "Content-Length" || h.arr()[0].str() == "Transfer-Encoding")
      out[h.arr()[0].str()] = h.arr()[1].str();
  return out;
}

TEST_F(Upload, ChunkedBodyOfUnknownLengthStreamsOnChunkedAndAShortOneGoesWhole) {
  const std::string post =
      "POST /v1/files HTTP/1.1\r\nHost: a\r\nX-Mock-Echo: 1\r\nX-Mock-Close: 1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string body = pattern(1 << 20);
  ASSERT_TRUE(mock_.waitOpen(0, 5s));
  Client cl(port_);
  cl.send(post + chunked(std::string_view(body).substr(0, 300 * 1024), 16 * 1024));
  EXPECT_TRUE(mock_.waitOpen(1, 5s)) << "nothing went upstream before the whole body was in";
  cl.send(chunked(std::string_view(body).substr(300 * 1024), 16 * 1024) + "0\r\n\r\n");
  Reply r = cl.read();
  ASSERT_EQ(r.status, 200) << r.body;
  auto echo = json::parse(r.body);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->find("body")->strOr() == body) << "the body arrived changed";
  // The length was unknown when the first bytes went on, so the upstream must see chunked framing
  // and no Content-Length.
  EXPECT_EQ(framing(*echo), (std::map<std::string, std::string>{{"Transfer-Encoding", "chunked"}}));

  // One that ends within the first read goes on whole, with its length, as before.
  cl.send(post + chunked("hello world", 5) + "0\r\n\r\n");
  r = cl.read();
  ASSERT_EQ(r.status, 200) << r.body;
  echo = json::parse(r.body);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->find("body")->strOr(), "hello world");
  EXPECT_EQ(framing(*echo), (std::map<std::string, std::string>{{"Content-Length", "11"}}));
}

TEST_F(Upload, LargeBodyIsNeverHeldWhole) {
  const int64_t before = peakRssKB(prog_->pid());
  // 96 MiB is exactly 96 pieces of 1 MiB, so the loop below sends neither more nor less than the
  // promised length.
  const size_t size = 96u << 20;
  Client cl(port_);
  cl.send("POST /v1/fixed/16 HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) +
          "\r\n\r\n");
  const std::string piece(1 << 20, 'q');
  for (size_t sent = 0; sent < size; sent += piece.size()) cl.send(piece);
  Reply r = cl.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(16, 'x'));
  const int64_t after = peakRssKB(prog_->pid());
  // The limit is 16 MiB, a sixth of the body: room for buffers, but far too little for a whole
  // copy.
  EXPECT_LT(after - before, 16 * 1024) << "KB of peak memory added by a 96 MB body";
}

TEST_F(Upload, ClientLeavingHalfWayClosesTheUpstreamCallAndNothingElse) {
  const std::string body = pattern(1 << 20);
  {
    Client cl(port_);
    cl.send(head("/v1/files", body.size()));
    cl.send(std::string_view(body).substr(0, 200 * 1024));
    // The upstream call must be open before the client leaves; otherwise the wait for zero
    // connections below would pass without testing anything.
    ASSERT_TRUE(mock_.waitOpen(1, 5s));
  }  // the client goes
  EXPECT_TRUE(mock_.waitOpen(0, 5s)) << "the half-sent upstream request was kept open";
  Client next(port_);
  next.send(head("/v1/files", 5000) + std::string(5000, 'z'));
  EXPECT_EQ(next.read().status, 200);
}

TEST_F(Upload, UnreachableUpstreamAnswers502AndClosesTheConnection) {
  Program down("upload-down");
  // freePort() names a port where nothing listens, so the connection to this upstream is refused.
  ASSERT_TRUE(down.start(R"({"port":)" + std::to_string(down.port()) +
                         R"(,"upstreams":{"default":"http://127.0.0.1:)" +
                         std::to_string(freePort()) + R"("}})"));
  Client cl(down.port());
  cl.send(head("/v1/files", 1 << 20));
  // Only 128 KiB of the promised 1 MiB are sent, so the 502 has to come without waiting for the
  // rest.
  cl.send(pattern(128 * 1024));
  Reply r = cl.read();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("Connection").value_or(""), "close");
  EXPECT_TRUE(cl.closedWithin(2s)) << "the connection stayed open with the body half read";
}

TEST_F(Upload, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  const std::string body = pattern(256 * 1024);
  Client cl(port_, 3s);
  cl.send(head("/v1/files", body.size(), "Expect: 100-continue\r\n"));
  std::string interim;
  // The interim reply may arrive in pieces, so reading goes on to its blank line. No body byte has
  // been sent yet: a program that waited for the body would leave this read empty and fail the
  // test.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    std::string more = cl.readSome();
    ASSERT_FALSE(more.empty()) << "no 100 Continue: " << interim;
    interim += more;
  }
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  cl.send(body);
  Reply r = cl.read();
  ASSERT_EQ(r.status, 200);
  auto echo = json::parse(r.body);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->find("body_len")->asInt(), static_cast<int64_t>(body.size()));
}

}  // namespace
}  // namespace kevo::itest
