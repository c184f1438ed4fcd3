// The kevo-proxy program under hostile or careless input, in a process of its
// own (a fault here must not take the test program with it): headers it cannot
// hold or must not forward, streams cut by SIGTERM, a body much shorter than
// its declared length, a chat body with data after its JSON, and the proxy's
// own access token, which must never reach a provider.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/json/parse.h"

namespace kevo::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One line of /proc/PID/status or /proc/PID/limits that starts with key.
std::string procLine(pid_t pid, const char* file, std::string_view key) {
  // If the process is gone the file does not open, the loop does not run and the result is empty,
  // the same as for a key that is not found.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return line;
  return {};
}

int64_t rssKB(pid_t pid) {
  std::string l = procLine(pid, "status", "VmRSS:");
  // The key "VmRSS:" is six characters long; stoll skips the blanks after it and stops before the
  // unit. -1 stands for a line that could not be read.
  return l.empty() ? -1 : std::stoll(l.substr(6));
}

// The program in a directory of its own, in front of a mock upstream.
class Hardened : public ::testing::Test {
 protected:
  // Tests write to connections the proxy may already have closed; by default the resulting SIGPIPE
  // would end the whole test program.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { prog_.reset(); }

  // Starts a fresh program for the test. Token and host are pasted into the JSON without escaping,
  // so they must not contain quotes or backslashes. An empty token leaves the proxy open to
  // requests without credentials. A failed assertion returns from this helper only, not from the
  // calling test.
  void start(const std::string& token = {}, const std::string& host = "127.0.0.1") {
    prog_ = std::make_unique<Program>("hard");
    port_ = prog_->port();
    ASSERT_TRUE(prog_->start(R"({"host":")" + host + R"(","port":)" + std::to_string(port_) +
                             R"(,"upstreams":{"default":"http://127.0.0.1:)" +
                             std::to_string(mock_.port()) + R"("},"authToken":")" + token +
                             R"("})"))
        << log();
  }

  // Signal 0 only checks that the process exists, which also holds for one that has exited but was
  // not yet waited for. The health request shows that it still serves.
  bool alive() { return prog_ && ::kill(prog_->pid(), 0) == 0 && healthOK(); }
  bool healthOK() {
    // A refused or broken connection surfaces as an exception; here it simply means not healthy.
    try {
      return call(port_, {.target = "/health"}).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The stats request is itself counted by the mock, so two calls in a row differ by 1 even when
  // nothing was forwarded.
  int64_t upstreamRequests() { return mock_.stats()["requests"]; }
  // Usable in failure messages even before start(), when there is no program yet.
  std::string log() { return prog_ ? prog_->log() : std::string(); }
  // The log once it holds `line`: the listener accepts before the start-up lines are
  // written, so a test that reads them waits for them.
  std::string logWith(std::string_view line) { return prog_->logWith(line); }

  // Declared before prog_ and therefore destroyed after it, so the upstream outlives the program
  // that connects to it.
  Mock mock_;
  uint16_t port_ = 0;
  std::unique_ptr<Program> prog_;
};

std::string manyFields(int n) {
  std::string out;
  // Together with the Host field, n = 1000 gives the 1,001 fields of the test case.
  for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST_F(Hardened, RefusedRequestsGetTheirStatusForwardNothingAndLeaveTheProcessServing) {
  start();
  struct Case {
    const char* what;
    std::string raw;
    int status;
  };
  const std::string big(65534, 'a'), bigger(200000, 'a');
  // Left without the closing blank line, so that each case can append its own framing fields and
  // body. The echo header lets the accepted requests at the end show what the upstream received.
  const std::string post = "POST /v1/x HTTP/1.1\r\nHost: a\r\nX-Mock-Echo: 1\r\n";
  // Three kinds of refusal: 431 for header fields too large or too many, 501 for a transfer coding
  // before chunked that the proxy does not handle, and 400 for the rest. Most 400 cases concern
  // the length of the body: if proxy and upstream read such a field differently, they would
  // disagree on where the request ends.
  const Case cases[] = {
      {"header value of 65,534 bytes",
       "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"header value of 200,000 bytes on a proxied path",
       "GET /v1/models HTTP/1.1\r\nHost: a\r\nX-Big: " + bigger + "\r\n\r\n", 431},
      {"1,001 header fields", "GET /v1/models HTTP/1.1\r\nHost: a\r\n" + manyFields(1000) + "\r\n",
       431},
      {"two Host fields", "GET /v1/models HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"Transfer-Encoding xchunked",
       post + "Transfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding chunked, identity",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"chunked in two fields, then identity",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: "
              "identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400},
      {"chunked followed by junk",
       post + "Transfer-Encoding: chunked v\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"a coding before chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501},
      {"invalid chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400},
      {"Transfer_Encoding with an underscore",
       post + "Transfer_Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"content_length in lower case", post + "content_length: 5\r\n\r\nhello", 400},
      {"TRANSFER_ENCODING in upper case",
       post + "TRANSFER_ENCODING: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"folded line after a value", post + "X-A: one\r\n two\r\nContent-Length: 5\r\n\r\nhello",
       400},
      {"folded line by tab after an empty value",
       post + "X-A:\r\n\ttwo\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"folded Content-Length", post + "Content-Length:\r\n 5\r\n\r\nhello", 400},
      {"two equal Content-Length fields",
       post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"Content-Length as a list of equal values", post + "Content-Length: 5, 5\r\n\r\nhello", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = upstreamRequests();
    // A new connection per case, since the proxy closes the one it refused.
    Client cl(port_);
    cl.send(c.raw);
    Reply r = cl.read();
    EXPECT_EQ(r.status, c.status) << r.body;
    // Were the connection kept, body bytes left unread, such as "5\r\nhello", could be taken for
    // the start of the next request.
    EXPECT_TRUE(cl.closedWithin(2s)) << "the refused connection stays open";
    // The stats call itself is the one request the mock saw.
    EXPECT_EQ(upstreamRequests() - before, 1) << "something was forwarded";
    ASSERT_TRUE(alive()) << log();
  }

  // A plain chunked body still goes through whole.
  Client cl(port_);
  // Two chunks of 5 and 6 bytes must arrive as the 11 bytes "hello world".
  cl.send(post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  Reply r = cl.read();
  EXPECT_EQ(r.status, 200);
  auto echo = json::parse(r.body);
  ASSERT_TRUE(echo && echo->isObject()) << r.body;
  EXPECT_EQ(echo->find("body")->str(), "hello world");

  // Underscores elsewhere, blanks inside a value and one Content-Length pass.
  Client plain(port_);
  // Only underscore spellings of the framing fields are refused; another name with underscores is
  // fine, and so are a tab or repeated blanks within one line.
  plain.send(post + "X_Trace_Id: a\tb  c\r\nContent-Length: 5\r\n\r\nhello");
  r = plain.read();
  EXPECT_EQ(r.status, 200) << r.body;
  echo = json::parse(r.body);
  ASSERT_TRUE(echo && echo->isObject()) << r.body;
  EXPECT_EQ(echo->find("body")->str(), "hello");
}

TEST_F(Hardened, SigtermWithLiveStreamsExitsCleanlyAndAtOnce) {
  start();
  const std::string body =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  std::vector<std::unique_ptr<Client>> streams;
  // Each stream asks for 500 chunks with a delay of 200 ms, about 100 seconds in all, so every one
  // is still running when the signal arrives.
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<Client>(port_);
    c->send(Request{.method = "POST",
                    .target = "/v1/chat/completions",
                    .headers = {{"X-Mock-Chunk-Delay-Ms", "200"}, {"X-Mock-Chunks", "500"}},
                    .body = body}
                .raw());
    streams.push_back(std::move(c));
  }
  // Waiting for each response header makes sure all 200 streams are under way through the proxy
  // before it is told to stop.
  for (auto& c : streams) ASSERT_EQ(c->readHeader().status, 200);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(prog_->stop(SIGTERM), 0) << log();
  // Far below the 100 seconds the streams would need, so a shutdown that waits for them to finish
  // fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  prog_.reset();
  for (auto& c : streams) EXPECT_TRUE(c->closedWithin(2s));
  // The proxy's end must also release its connections to the mock, so the count of open streams
  // has to fall to zero.
  EXPECT_TRUE(mock_.waitOpen(0, 5s)) << "upstream streams left open";
}

TEST_F(Hardened, DeclaredLengthIsNotReservedBeforeTheBytesArrive) {
  start();
  // Taken after start-up, so that the difference below covers only what the one request adds.
  const int64_t idle = rssKB(prog_->pid());
  Client cl(port_);
  // Declares 1,073,741,824 bytes and sends 16. The client stays connected, so the proxy keeps
  // waiting for the rest while its memory is measured.
  cl.send("POST /v1/x HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n0123456789abcdef");
  // Gives the proxy time to read the header and act on the declared length.
  std::this_thread::sleep_for(500ms);
  const int64_t held = rssKB(prog_->pid());
  // Both values are in KB, so the limit is 64 MiB, a sixteenth of the declared size.
  EXPECT_LT(held - idle, 64 * 1024) << "KB taken for a 16-byte body that declared 1 GiB";
  ASSERT_TRUE(alive());
}

TEST_F(Hardened, ChatBodyWithDataAfterItsJsonIsForwardedByteForByte) {
  start();
  // Valid JSON, then brackets and the start of another object: not a chat body
  // the proxy may read as its valid prefix and rewrite.
  const std::string body =
      R"({"model":"m","messages":[{"role":"system","content":"a"},{"role":"system","content":"a"}],)"
      R"("tools":[{"type":"function","function":{"name":"t","description":"  long   text  "}}]}}}}{"x":)";
  Reply r = call(port_, {.method = "POST",
                         .target = "/v1/chat/completions",
                         .headers = {{"X-Mock-Echo", "1"}},
                         .body = body});
  ASSERT_EQ(r.status, 200) << r.body;
  auto echo = json::parse(r.body);
  ASSERT_TRUE(echo && echo->isObject()) << r.body;
  EXPECT_EQ(echo->find("body")->str(), body);
}

TEST_F(Hardened, TheProxysTokenNeverReachesTheUpstream) {
  start("proxy-tok");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> sent;
    int status;
    // Credential headers the upstream must see, exactly; others must be absent.
    std::vector<std::pair<std::string, std::string>> forwarded;
  };
  // Each case presents the proxy's token in one header. Only that header may be dropped: a
  // provider key in another one has to arrive unchanged. The wrong token of the last case begins
  // with the right one, so comparing only a prefix would let it in.
  const Case cases[] = {
      {"bearer token alone", {{"Authorization", "Bearer proxy-tok"}}, 200, {}},
      {"X-Api-Key token alone", {{"X-Api-Key", "proxy-tok"}}, 200, {}},
      {"bearer token, provider key in X-Api-Key",
       {{"Authorization", "Bearer proxy-tok"}, {"X-Api-Key", "sk-provider"}},
       200,
       {{"X-Api-Key", "sk-provider"}}},
      {"X-Api-Key token, provider key as bearer",
       {{"X-Api-Key", "proxy-tok"}, {"Authorization", "Bearer sk-provider"}},
       200,
       {{"Authorization", "Bearer sk-provider"}}},
      {"X-KEVO-Token, provider key in both",
       {{"X-KEVO-Token", "proxy-tok"},
        {"Authorization", "Bearer sk-provider"},
        {"X-Api-Key", "sk-other"}},
       200,
       {{"Authorization", "Bearer sk-provider"}, {"X-Api-Key", "sk-other"}}},
      {"wrong X-KEVO-Token", {{"X-KEVO-Token", "proxy-tok2"}}, 401, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because the cases are const and the echo header is not among the credentials under
    // test.
    auto headers = c.sent;
    headers.emplace_back("X-Mock-Echo", "1");
    Reply r = call(port_, {.target = "/v1/models", .headers = headers});
    ASSERT_EQ(r.status, c.status) << r.body;
    // A 401 comes from the proxy itself, so there is no echo to examine.
    if (c.status != 200) continue;
    // Searches the whole echo, so the token is also found in a header the list below does not
    // cover.
    EXPECT_EQ(r.body.find("proxy-tok"), std::string::npos) << r.body;
    auto echo = json::parse(r.body);
    ASSERT_TRUE(echo && echo->isObject());
    // Compared as an ordered list: the credentials must arrive in the order the case gives, with
    // nothing added.
    std::vector<std::pair<std::string, std::string>> creds;
    for (const auto& h : echo->find("headers")->arr()) {
      std::string name = h.arr()[0].str();
      // The name is lowered only for matching; the original spelling is what gets compared. The
      // cast matters because tolower is undefined for negative char values.
      for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "authorization" || name == "x-api-key" || name == "x-kevo-token")
        creds.emplace_back(h.arr()[0].str(), h.arr()[1].str());
    }
    EXPECT_EQ(creds, c.forwarded);
  }
}

TEST_F(Hardened, OpenListenerWithoutTokenIsWarnedAbout) {
  struct Case {
    std::string host, token;
    bool warned;
  };
  // The warning needs both conditions: an address reachable from other machines and no token. The
  // second and third case each remove one of them.
  for (const auto& c :
       {Case{"0.0.0.0", "", true}, Case{"0.0.0.0", "tok", false}, Case{"127.0.0.1", "", false}}) {
    SCOPED_TRACE(c.host + " token " + c.token);
    start(c.token, c.host);
    // The panel's line comes after every line of the listener's start.
    const std::string started = logWith("control panel on");
    const bool warned = started.find("no authToken is set") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << started;
    // Stops this program before the next round starts another. The framework's own call afterwards
    // finds prog_ empty and does nothing.
    TearDown();
  }
}

TEST_F(Hardened, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test lowers the soft limit to 1024, so a raise can be seen only if the hard limit is above
  // that.
  if (saved.rlim_max <= 1024) GTEST_SKIP() << "hard limit too low to show a raise";
  rlimit low = saved;
  // Only the soft limit is lowered. Lowering the hard one as well could not be undone without
  // privileges, neither here nor in the program.
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start();  // the program inherits the low soft limit
  ::setrlimit(RLIMIT_NOFILE, &saved);
  std::istringstream line(procLine(prog_->pid(), "limits", "Max open files"));
  std::string w1, w2, w3, soft, hard;
  // The line reads "Max open files" followed by the soft and the hard limit, hence three words to
  // skip. Both limits are kept as text, so "unlimited" compares as well as a number.
  line >> w1 >> w2 >> w3 >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "1024");
}

}  // namespace
}  // namespace kevo::itest
