/*
 * Exercises the panel's application layer: helpers for addresses and validation, ProxyApp methods
 * called by name with JSON arguments, the same calls arriving over HTTP or as window script
 * messages, and the desktop integration. ProxyAppTest gives its tests a scratch directory that is
 * both configuration location and working directory, with FakeDesktop recording what would reach
 * the system. RawConn plays a raw client against the bridge, and ScriptedServer plays an upstream
 * with canned replies, both over real loopback sockets. File locations, live configuration,
 * working directory and environment variables belong to the whole process, so these tests must not
 * run in parallel threads.
 */
#include "gui/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "gui/autostart.h"
#include "gui/page.h"
#include "gui/shell_host.h"
#include "gui/shell_loader.h"
#include "gui/web_bridge.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/config/paths.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/server/server.h"
#include "support/free_port.h"

namespace kevo::gui {
namespace {

namespace fs = std::filesystem;
using srv::Server;
using srv::ServerOptions;
using testsupport::freePort;

// Just the "Address already in use" failure is reworded for the user. A listen error with another
// cause, or a text that is no listen error, comes back unchanged, so its real cause stays visible.
TEST(ProxyAppLogic, TakenPortMessage) {
  const std::string taken =
      "port 5100 is already in use — another KEVO Proxy (check the system tray) or another app "
      "is listening there. Change the port in Listener settings.";
  const std::pair<std::string, std::string> cases[] = {
      {"listen tcp 0.0.0.0:5100: bind: Address already in use", taken},
      {"listen tcp 0.0.0.0:5100: bind: Permission denied",
       "listen tcp 0.0.0.0:5100: bind: Permission denied"},
      {"refusing to start: config x", "refusing to start: config x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(takenPortMessage(in, 5100), want) << in;
}

// The order of the two chat paths follows from whether the URL's path already ends in /v1: if so,
// the path without that prefix is tried first, otherwise /v1/chat/completions. The query does not
// count, so /openai/v1?x=1 is treated like /openai/v1, and a text that is no URL falls back to the
// second rule.
TEST(ProxyAppLogic, TrimAndChatPathOrder) {
  struct Case {
    const char* url;
    const char* trimmed;
    const char* first;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/ ", "http://127.0.0.1:8080", "/v1/chat/completions"},
      {" http://h:1//", "http://h:1", "/v1/chat/completions"},
      {"https://api.example.com/v1", "https://api.example.com/v1", "/chat/completions"},
      {"https://api.example.com/v1/", "https://api.example.com/v1", "/chat/completions"},
      {"http://h:1/openai/v1?x=1", "http://h:1/openai/v1?x=1", "/chat/completions"},
      {"not a url", "not a url", "/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimURL(c.url), c.trimmed) << c.url;
    const auto paths = chatPaths(trimURL(c.url));
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], c.first) << c.url;
    EXPECT_NE(paths[1], paths[0]);
  }
  // Outer blanks go first, then the trailing slashes, and blanks are not trimmed again: " / / "
  // becomes "/ /" and then "/ ". In the next line " //  " becomes "//" and then the empty string.
  EXPECT_EQ(trimURL(" / / "), "/ ");  // blanks inside stay; only the ends are trimmed
  EXPECT_EQ(trimURL(" //  "), "");
}

TEST(ProxyAppLogic, LoopbackAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:5100", "127.0.0.1:5100"}, {":5100", "127.0.0.1:5100"},
      {"[::]:5100", "127.0.0.1:5100"},    {"192.168.1.4:80", "192.168.1.4:80"},
      {"[::1]:5100", "[::1]:5100"},       {"nonsense", "nonsense"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(loopbackAddr(in), want) << in;
}

TEST(ProxyAppLogic, SaveValidationErrors) {
  struct Case {
    const char* name;
    std::string host;
    int64_t port;
    std::map<std::string, std::string> ups;
    // Besides a prefix and the empty string there is a third form, "?", which asks for some error
    // without fixing its wording.
    std::string want;  // a prefix; empty: valid
  };
  const Case cases[] = {
      {"port 0", "127.0.0.1", 0, {}, "port must be between 1 and 65535"},
      {"port 65536", "127.0.0.1", 65536, {}, "port must be between 1 and 65535"},
      {"blank host", "   ", 65535, {}, "listen host must not be empty"},
      {"port before host", "", 0, {}, "port must be between 1 and 65535"},
      {"fine", "127.0.0.1", 5100, {{"default", "http://127.0.0.1:8888"}}, ""},
      {"bad upstream", "127.0.0.1", 5100, {{"default", "ftp://x"}}, "?"},
      {"host that does not resolve", "abc", 5100, {}, "host \"abc\" does not resolve: "},
      {"address of another machine",
       "192.0.2.1",
       5100,
       {},
       "host \"192.0.2.1\" cannot be listened on: "},
      {"all IPv4 addresses", "0.0.0.0", 5100, {}, ""},
      {"all addresses", "::", 5100, {}, ""},
      {"localhost", "localhost", 5100, {}, ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.host = c.host;
    cfg.port = c.port;
    cfg.upstreams = c.ups;
    const std::string got = validateForSave(cfg);
    if (c.want == "?")
      EXPECT_FALSE(got.empty()) << c.name;
    else if (c.want.empty())
      EXPECT_EQ(got, "") << c.name;
    else
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
}

// Stands in for the system's desktop: it keeps the last value of each request, so a test can see
// that a call arrived and with which argument. An empty string from SetAutostart means success, as
// with the other methods here that return an error text.
class FakeDesktop : public Desktop {
 public:
  bool AutostartEnabled() override { return on; }
  std::string SetAutostart(bool v) override {
    on = v;
    return "";
  }
  void OpenConfigFolder(const std::string& p) override { opened = p; }
  void OpenURL(const std::string& u) override { url = u; }
  bool on = false;
  std::string opened, url;
};

// The methods against a scratch configuration directory (also the working directory).
class ProxyAppTest : public ::testing::Test {
 protected:
  // The old working directory is remembered before the change, since TearDown has to go back
  // there. The live configuration is loaded after the locations are switched, so that it comes
  // from the empty scratch directory and not from what an earlier test applied.
  void SetUp() override {
    char tmpl[] = "/tmp/kevo-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    before_ = fs::current_path();
    fs::current_path(dir_);
    useFileLocations(FileLocations{dir_ + "/config.json", dir_, ConfigSource::Argument});
    Apply(Load());
  }
  // Drops the location override and leaves the scratch directory before deleting it; otherwise the
  // process would be left with a working directory that no longer exists.
  void TearDown() override {
    useFileLocations(std::nullopt);
    fs::current_path(before_);
    fs::remove_all(dir_);
  }
  // Calls a method as the page would, by name and with a JSON text of arguments. The parse result
  // is used unchecked, so args must be valid JSON; wrong kinds and counts are fine, as app_ has to
  // answer those itself.
  CallResult call(const std::string& method, const std::string& args) {
    auto v = json::parse(args);
    return app_.call(method, *v);
  }
  // The configuration file's full text, or an empty string while no file exists.
  std::string file() {
    std::ifstream in(dir_ + "/config.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  fs::path before_;
  // app_ is built from server_ and desktop_, so both must be declared before it; members are
  // destroyed in reverse order and app_ goes first. Tests that check the address of a proxy
  // listener build their own Server without listenPort.
  Server server_{ServerOptions{.threads = 2, .listenPort = 0}};
  FakeDesktop desktop_;
  ProxyApp app_{server_, desktop_};
};

TEST_F(ProxyAppTest, WrongArgumentsAnswerErrorsNeverCrash) {
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  };
  // The rows fix the order of the checks: the method name first, then the number of arguments,
  // then the kind of each. So NoSuchMethod with {} is still an unknown method, and [true,true] for
  // SetBypass is a wrong count although its first value fits. An object does not pass for an empty
  // list, names are case sensitive, and the last row gets past the argument checks and fails while
  // the configuration's fields are read.
  const Case cases[] = {
      {"SetBypass", "[]", "SetBypass: want 1 argument"},
      {"SetBypass", "[1]", "SetBypass: argument 1 must be a boolean"},
      {"SetBypass", "[true,true]", "SetBypass: want 1 argument"},
      {"SaveConfig", "[]", "SaveConfig: want 1 argument"},
      {"SaveConfig", "[\"x\"]", "SaveConfig: argument 1 must be an object"},
      {"SaveConfig", "[[1]]", "SaveConfig: argument 1 must be an object"},
      {"TestUpstream", "[null]", "TestUpstream: argument 1 must be a text"},
      {"SendTestMessage", "[\"a\",\"b\"]", "SendTestMessage: want 3 arguments"},
      {"SendTestMessage", "[\"a\",\"b\",\"c\"]", "SendTestMessage: argument 3 must be a boolean"},
      {"SetUpstreamBypass", "[true,\"x\"]", "SetUpstreamBypass: argument 1 must be a text"},
      {"SetUpstreamBypass", "[\"x\",1]", "SetUpstreamBypass: argument 2 must be a boolean"},
      {"GetConfig", "[1]", "GetConfig: want 0 arguments"},
      {"OpenURL", "[{}]", "OpenURL: argument 1 must be a text"},
      {"NoSuchMethod", "[]", "unknown method NoSuchMethod"},
      {"NoSuchMethod", "{}", "unknown method NoSuchMethod"},
      {"getconfig", "[]", "unknown method getconfig"},
      {"", "[]", "unknown method "},
      {"GetStats", "{}", "GetStats: want 0 arguments"},
      {"SaveConfig", "[{\"port\":\"x\"}]", "port: want integer, got text"},
  };
  for (const auto& c : cases) {
    const CallResult r = call(c.method, c.args);
    EXPECT_TRUE(r.failed) << c.method << " " << c.args;
    EXPECT_EQ(r.error, c.error) << c.method << " " << c.args;
  }
}

// Every method of the table reaches its own work: arguments of its kinds give the
// answer that method gives in this scratch setting (a part of the result's JSON, or
// "error: " and the error). The page calls only methods of the table.
TEST_F(ProxyAppTest, EveryMethodOfTheTableDispatches) {
  Config loopback = DefaultConfig();
  loopback.host = "127.0.0.1";  // StartServer listens on loopback only
  ASSERT_EQ(kevo::SaveConfig(ConfigPath(), loopback), "");
  Apply(loopback);
  bool quit = false, onTop = false;
  // The hooks write to locals of this test, so they must not be called after its body ends.
  app_.setHooks({.quit = [&] { quit = true; }, .setAlwaysOnTop = [&](bool on) { onTop = on; }});
  struct Case {
    const char* method;
    const char* args;
    std::string want;
  };
  // The order of the rows matters, because they share one app: the savings rows need a server that
  // has not run yet, and GetStats must come between StartServer and StopServer. SaveConfig is
  // given port 0 so that it is refused and leaves the configuration alone, and the two upstream
  // rows use a blank URL so that they end before any connection.
  const Case cases[] = {
      {"GetConfig", "[]", R"("host":"127.0.0.1")"},
      {"SaveConfig", R"([{"port":0}])", "error: port must be between 1 and 65535"},
      // Before the server runs: no savings history yet.
      {"GetSavings", "[]", "null"},
      {"ExportSavingsCSV", "[]", "\"" + dir_ + "/savings.csv\""},
      {"GetArchive", "[]", "[]"},
      {"ClearArchive", "[]", "null"},
      {"SetBypass", "[false]", "false"},
      {"SetUpstreamBypass", R"(["x",false])", "false"},
      {"TestUpstream", R"([" "])", R"("error":"empty URL")"},
      {"SendTestMessage", R"(["x"," ",true])", R"("error":"no URL configured for x")"},
      {"AutostartEnabled", "[]", "false"},
      {"SetAutostart", "[true]", "null"},
      {"OpenConfigFolder", "[]", "null"},
      {"OpenURL", R"(["https://example.com/"])", "null"},
      {"SetAlwaysOnTop", "[true]", "null"},
      {"StartServer", "[]", "null"},
      {"GetStats", "[]", R"("running":true)"},
      {"StopServer", "[]", "null"},
      {"QuitApp", "[]", "null"},
  };
  std::set<std::string> tested;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    tested.insert(c.method);
    const CallResult r = call(c.method, c.args);
    // Success and failure are brought into one text, so a single substring check serves both kinds
    // of row.
    const std::string got = r.failed ? "error: " + r.error : json::writeCompact(r.value);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  // The answer "null" says little about whether the work was done, so the effects are checked
  // here: the server stopped, both hooks ran, and the desktop got its values.
  EXPECT_FALSE(server_.Running());
  EXPECT_TRUE(quit);
  EXPECT_TRUE(onTop);
  EXPECT_TRUE(desktop_.on);
  EXPECT_EQ(desktop_.url, "https://example.com/");

  std::set<std::string> table;
  for (const auto& m : ProxyApp::methodTable())
    EXPECT_TRUE(table.insert(std::string(m.name)).second) << "listed twice: " << m.name;
  // Equality in both directions: a method added to the table without a row above fails here, and
  // so does a row whose method has left the table.
  EXPECT_EQ(table, tested);

  // The page's calls: call("Name"...).
  const std::string_view page = indexHtml();
  std::set<std::string> called;
  for (size_t at = page.find("call(\""); at != std::string_view::npos;
       at = page.find("call(\"", at + 1)) {
    // The searched text call(" is 6 characters long, so the name starts at at + 6 and runs to the
    // next quote. For call("GetStats" found at 10, begin is 16, the closing quote is at 24, and 8
    // characters are taken.
    const size_t begin = at + 6;
    called.insert(std::string(page.substr(begin, page.find('"', begin) - begin)));
  }
  // Without this, a page written with another form of call would leave the set empty and the loop
  // below would pass without checking a name.
  EXPECT_FALSE(called.empty());
  for (const auto& name : called) EXPECT_TRUE(table.contains(name)) << "the page calls " << name;
}

TEST_F(ProxyAppTest, SaveRejectsBeforeWritingAndSavesValidConfig) {
  // A null port does not fall back to a usable default: it ends in the range check like a port of
  // 0. That no file exists afterwards shows that validation comes before writing.
  const CallResult bad = call("SaveConfig", R"([{"host":"127.0.0.1","port":null}])");
  EXPECT_EQ(bad.error, "port must be between 1 and 65535");
  EXPECT_FALSE(fs::exists(dir_ + "/config.json"));
  EXPECT_EQ(call("SaveConfig", R"([{"host":"  ","port":65535}])").error,
            "listen host must not be empty");
  EXPECT_FALSE(fs::exists(dir_ + "/config.json"));

  const CallResult ok = call(
      "SaveConfig", R"([{"host":"127.0.0.1","port":5999,"upstreams":{"a":"http://127.0.0.1:1"}}])");
  EXPECT_FALSE(ok.failed) << ok.error;
  // A successful save must show in three places: the live configuration, the answer of GetConfig,
  // and, checked further down, the file.
  EXPECT_EQ(liveConfig()->port, 5999);
  const CallResult got = call("GetConfig", "[]");
  ASSERT_FALSE(got.failed);
  EXPECT_EQ(got.value.find("port")->numberText(), "5999");
  EXPECT_EQ(got.value.find("upstreams")->find("a")->str(), "http://127.0.0.1:1");

  // The page has no field for the shared store: its save keeps the one in force.
  Config shared = *liveConfig();
  // The store is set through Apply, since the saved object below does not name it. The save has to
  // carry it over from the live configuration into both the new live values and the file.
  shared.sharedStore = "redis://:pw@127.0.0.1:6390/2";
  Apply(shared);
  ASSERT_FALSE(call("SaveConfig", R"([{"host":"127.0.0.1","port":5999}])").failed);
  EXPECT_EQ(liveConfig()->sharedStore, "redis://:pw@127.0.0.1:6390/2");
  EXPECT_NE(file().find("redis://:pw@127.0.0.1:6390/2"), std::string::npos);

  // A directory in the way of the temporary file: the error comes back and the old file stays.
  const std::string before = file();
  fs::create_directory(dir_ + "/config.json.tmp");
  const CallResult failed = call("SaveConfig", R"([{"host":"127.0.0.1","port":6000}])");
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(file(), before);
}

TEST_F(ProxyAppTest, SaveRestartsOnlyWhenTheAddressChangesAndStartNamesATakenPort) {
  // This test needs a server that listens on the configured port, so it does not use the fixture's
  // server_ and app_.
  Server server({.threads = 2});
  ProxyApp app(server, desktop_);
  const std::string port = std::to_string(freePort());
  const auto save = [&](const std::string& cfg) {
    return app.call("SaveConfig", *json::parse(cfg));
  };
  ASSERT_FALSE(save(R"([{"host":"127.0.0.1","port":)" + port + "}]").failed);
  ASSERT_EQ(app.StartServer(), "");
  EXPECT_EQ(app.proxyLoopbackAddr(), "127.0.0.1:" + port);

  // The same address in another form of record: no restart (the log would show one).
  ASSERT_FALSE(save(R"([{"host":"127.0.0.1","port":)" + port + R"(,"notify":false}])").failed);
  EXPECT_EQ(server.Addr(), "127.0.0.1:" + port);

  const std::string other = std::to_string(freePort());
  // With the proxy running, a changed port moves the listener as part of the save: nobody calls
  // StartServer again, yet the server must be running on the new address afterwards.
  ASSERT_FALSE(save(R"([{"host":"127.0.0.1","port":)" + other + "}]").failed);
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.Addr(), "127.0.0.1:" + other);

  // A second server on the same configuration finds the port taken.
  Server second({.threads = 2});
  // app2 reads the same process-wide configuration, so its StartServer tries exactly the port that
  // server still holds. Hence server must not be stopped before this check.
  ProxyApp app2(second, desktop_);
  EXPECT_EQ(app2.StartServer(),
            "port " + other +
                " is already in use — another KEVO Proxy (check the system tray) or another app is "
                "listening there. Change the port in Listener settings.");
  server.Stop();
}

// A loopback connection with a receive limit, for the panel's bridge.
class RawConn {
 public:
  explicit RawConn(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Bounds each receive to 5 seconds, so a reply that never comes makes a check fail instead of
    // hanging the test run.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The result is kept rather than asserted, since a constructor cannot use the ASSERT macros; a
    // test that cares asks connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  // The object owns its descriptor, so a copy would close the same number twice.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  // The peer closed (seen by a read).
  bool closed() const { return closed_; }
  // A failed ASSERT leaves this function only, not the calling test, which goes on with its next
  // statement.
  void send(std::string_view raw) {
    ASSERT_EQ(::send(fd_, raw.data(), raw.size(), 0), ssize_t(raw.size()));
  }
  // What arrives until `until` is in it, the peer closes, or 5 s pass.
  std::string readUntil(std::string_view until) {
    char buf[4096];
    // got_ keeps all bytes since the connection opened, and the search covers all of them. A text
    // that arrived earlier is found at once without a receive, and the returned string also holds
    // the replies to earlier calls.
    while (got_.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // Tells a peer that closed, in order (0) or by reset, from a receive that ran into the
        // time limit. In the latter case closed_ stays false, which lets a test wait for a text
        // that never comes and then ask whether the connection was ended.
        closed_ = n == 0 || errno == ECONNRESET;
        break;
      }
      got_.append(buf, size_t(n));
    }
    return got_;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// The bridge on its loop: calls answer from the call threads, event streams
// hold their slots, and with every slot busy a new connection gets 503 while
// the streams go on; stop() ends them all.
TEST_F(ProxyAppTest, BridgeServesCallsAndEventsAndTurnsAwayPastTheCap) {
  PageBridge page(app_);
  WebBridge web(page, "<html>panel</html>");
  // Port 0 lets the system choose a free port; web.port() gives the real one, which the Host
  // header and the connections below need.
  ASSERT_EQ(web.start(0), "");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(web.port()) + "\r\n";

  RawConn caller(web.port());
  // The token must accompany a call, here as a header; the event streams below pass it in the
  // query instead. The body is the empty argument list, 2 bytes, matching Content-Length.
  caller.send("POST /api/GetConfig HTTP/1.1\r\n" + host + "X-KEVO-Panel-Token: " + web.token() +
              "\r\nContent-Length: 2\r\n\r\n[]");
  const std::string called = caller.readUntil("}");
  EXPECT_TRUE(called.starts_with("HTTP/1.1 200")) << called;
  EXPECT_NE(called.find("\"host\""), std::string::npos) << called;

  std::vector<std::unique_ptr<RawConn>> streams;
  // As many streams as the cap allows are opened while the caller is still connected, which is one
  // connection more than fits. Waiting for ": connected" makes sure each stream really holds its
  // slot before the next one is opened.
  for (size_t i = 0; i < WebBridge::kMaxConnections; ++i) {
    streams.push_back(std::make_unique<RawConn>(web.port()));
    streams.back()->send("GET /api/events?token=" + web.token() + " HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_NE(streams.back()->readUntil(": connected\n\n").find("text/event-stream"),
              std::string::npos)
        << i;
  }
  // The caller's connection was idle, so it made room for the last stream.
  EXPECT_EQ(caller.readUntil("never"), called);
  EXPECT_TRUE(caller.closed()) << "the idle caller was not closed";

  // Now each slot is held by a live stream and no idle connection can give way. The newcomer is
  // still accepted at the socket level and gets its refusal as an HTTP answer.
  RawConn late(web.port());
  ASSERT_TRUE(late.connected());
  late.send("GET / HTTP/1.1\r\n" + host + "\r\n");
  const std::string refused = late.readUntil("\n\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;

  // The first and the last stream must both get the event, so turning the late connection away has
  // not disturbed the others.
  page.emit("stats", R"({"n":1})");
  for (auto* s : {streams.front().get(), streams.back().get()})
    EXPECT_NE(s->readUntil("{\"n\":1}").find("event: stats\ndata: {\"n\":1}\n\n"),
              std::string::npos);
  web.stop();
  // Reads on until the connection ends; if stop() did not close it, the receive limit would pass
  // and closed() would stay false.
  streams.front()->readUntil("never");
  EXPECT_TRUE(streams.front()->closed()) << "stop() left a stream open";
}

// A save whose listener cannot start changes nothing: not the file, not the
// live values, not the running listener.
TEST_F(ProxyAppTest, SaveThatCannotListenLeavesListenerValuesAndFileAsTheyWere) {
  Server server({.threads = 2});
  ProxyApp app(server, desktop_);
  const std::string port = std::to_string(freePort());
  const auto save = [&](const std::string& host, const std::string& p) {
    return app.call("SaveConfig", *json::parse(R"([{"host":")" + host + R"(","port":)" + p + "}]"));
  };
  ASSERT_FALSE(save("127.0.0.1", port).failed);
  ASSERT_EQ(app.StartServer(), "");
  // The reference for the whole table: after each refused save the file must still equal this
  // text, byte for byte.
  const std::string saved = file();

  // A port another program holds: found only by trying to listen.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0 from the initialisation, so the system picks the port, and getsockname below
  // reports which one. The socket must be listening and stay open through the loop, or the last
  // row's port would be free.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string held = std::to_string(ntohs(a.sin_port));

  struct Case {
    const char* what;
    std::string host, port, error;
  };
  // The first three rows fail on the values themselves, the last one only when a listener is
  // tried, after validation has passed. The second row keeps the running port, so that the host is
  // its one difference.
  const Case cases[] = {
      {"host that does not resolve", "abc", "5100", "host \"abc\" does not resolve: "},
      {"address of another machine", "192.0.2.1", port, "host \"192.0.2.1\" cannot be listened"},
      {"port out of range", "127.0.0.1", "-1", "port must be between 1 and 65535"},
      {"port held by another program", "127.0.0.1", held, "port " + held + " is already in use"},
  };
  // The same server goes through all rows, so damage done by one refused save would also show in
  // the following ones. File, listener address and live values are checked together, because a
  // save must change all of them or none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CallResult r = save(c.host, c.port);
    ASSERT_TRUE(r.failed);
    EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    EXPECT_EQ(file(), saved);
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Addr(), "127.0.0.1:" + port);
    EXPECT_EQ(liveConfig()->port, std::stoll(port));
    EXPECT_EQ(liveConfig()->host, "127.0.0.1");
  }
  ::close(holder);
  server.Stop();
}

TEST_F(ProxyAppTest, TestUpstreamAndMessageEarlyErrors) {
  // " / " loses its blanks and then its slash, which leaves nothing to connect to.
  EXPECT_EQ(app_.TestUpstream(" / ").Error, "empty URL");
  // Relies on nothing listening on port 1 of this machine. Without an HTTP answer Status stays 0,
  // so the failure can be told from one reported by the upstream.
  const UpstreamTest refused = app_.TestUpstream("http://127.0.0.1:1/");
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(refused.Status, 0);
  EXPECT_TRUE(refused.Models.empty());
  EXPECT_FALSE(refused.Error.empty());

  // ViaProxy repeats what was asked for even when the test ends early, so the result still says
  // which route was meant.
  const MessageTest none = app_.SendTestMessage("x", "  ", true);
  EXPECT_EQ(none.Error, "no URL configured for x");
  EXPECT_TRUE(none.ViaProxy);
  const MessageTest cannot = app_.SendTestMessage("x", "http://127.0.0.1:1", false);
  // Finding the text at position 0 makes this a prefix check; what follows depends on the system's
  // connection error.
  EXPECT_EQ(cannot.Error.rfind("cannot list models: ", 0), 0u) << cannot.Error;
  EXPECT_FALSE(cannot.ViaProxy);
}

// A one-connection-per-request HTTP server on loopback: answers each request
// with the reply its path maps to and records the request lines.
class ScriptedServer {
 public:
  // A reply is written as status, blank, body, such as "404 nope". The thread starts last, when
  // the socket is listening and port_ is known, so url() is valid as soon as the object exists.
  explicit ScriptedServer(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above wakes the thread blocked in accept, which then fails and ends loop(); on
    // Linux, closing the descriptor alone would not wake it, and this join would wait forever.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Request lines in order of arrival. Each is added before its reply is written, so once a client
  // has its answer the line is already here.
  std::vector<std::string> lines;

 private:
  void loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads to the blank line that ends the headers. A body is not waited for, since replies
      // depend on the path alone.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const std::string line = req.substr(0, req.find("\r\n"));
      lines.push_back(line);
      // Takes the text between the first and the last blank. In "GET /v1/models HTTP/1.1" these
      // are at 3 and 14, so 14 - 3 - 1 = 10 characters are taken from position 4, giving
      // /v1/models.
      const std::string path =
          line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      auto it = replies_.find(path);
      // A path without a script gets a 404, so tests can leave out the paths that are meant to
      // fail.
      const std::string reply = it != replies_.end() ? it->second : "404 {}";
      // The status is the first three characters and the body starts after the blank: "500 boom"
      // splits into 500 and boom.
      const std::string status = reply.substr(0, 3), body = reply.substr(4);
      const std::string out = "HTTP/1.1 " + status +
                              " X\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }
  std::map<std::string, std::string> replies_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ProxyAppTest, ProbeOrderAndReplyReading) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> replies;
    bool ok;
    std::vector<std::string> models;
    std::string error;
    std::vector<std::string> lines;
  };
  // A path that answers with an error status sends the probe on to the next, and if both fail the
  // last error is reported. A 200 ends the probe either way: valid JSON without a model list
  // counts as success with no models, while broken JSON is a failure that does not lead to the
  // second path. The expected request lines show where it stopped.
  const Case cases[] = {
      {"second path answers",
       {{"/v1/models", "404 nope"}, {"/models", R"(200 {"data":[{"id":"a"},{"id":"b"}]})"}},
       true,
       {"a", "b"},
       "",
       {"GET /v1/models HTTP/1.1", "GET /models HTTP/1.1"}},
      {"first path answers",
       {{"/v1/models", R"(200 {"object":"list"})"}},
       true,
       {},
       "",
       {"GET /v1/models HTTP/1.1"}},
      {"both fail: the last error",
       {{"/v1/models", "500 boom"}, {"/models", "403 denied"}},
       false,
       {},
       "HTTP 403: denied",
       {"GET /v1/models HTTP/1.1", "GET /models HTTP/1.1"}},
      {"bad JSON stops",
       {{"/v1/models", "200 {nope"}},
       false,
       {},
       "invalid JSON from /v1/models: not valid JSON",
       {"GET /v1/models HTTP/1.1"}},
  };
  for (const auto& c : cases) {
    ScriptedServer up(c.replies);
    // The added slash and blank have to be trimmed away before the probe paths are appended, or
    // the request lines would not match.
    const UpstreamTest r = app_.TestUpstream(up.url() + "/ ");
    EXPECT_EQ(r.OK, c.ok) << c.name;
    EXPECT_EQ(r.Models, c.models) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(up.lines, c.lines) << c.name;
  }
}

TEST_F(ProxyAppTest, TestMessageAddressRulesAndReply) {
  // The leading 200 belongs to ScriptedServer's reply format; the rest is the JSON body.
  const std::string models = R"(200 {"data":[{"id":"m1"},{"id":"m2"}]})";
  {
    // A destination with its own /v1 path: the short chat path first.
    ScriptedServer up(
        {{"/v1/v1/models", "404 x"},
         {"/v1/models", models},
         {"/v1/chat/completions",
          R"(200 {"choices":[{"message":{"content":"  ","reasoning_content":" pong "}}],"usage":{"completion_tokens":5}})"}});
    // The base already ends in /v1, so the first model probe goes to /v1/v1/models, fails, and the
    // second finds /v1/models. The first listed model is used. Its content is blank, so the reply
    // comes from reasoning_content with the blanks around it trimmed.
    const MessageTest r = app_.SendTestMessage("d", up.url() + "/v1", false);
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Model, "m1");
    EXPECT_EQ(r.Reply, "pong");
    EXPECT_EQ(r.CompletionTokens, 5);
    EXPECT_EQ(up.lines.back(), "POST /v1/chat/completions HTTP/1.1");
  }
  {
    // A bare host: /v1/chat/completions first, then /chat/completions after a 404.
    ScriptedServer up({{"/v1/models", models}, {"/chat/completions", R"(200 {"choices":[]})"}});
    const MessageTest r = app_.SendTestMessage("d", up.url(), false);
    EXPECT_EQ(r.Error, "response contained no choices");
    // Three requests: one for the models, then the two chat attempts. The first chat path has no
    // script and so answers 404. The count is asserted because the lines below index into the
    // vector.
    ASSERT_EQ(up.lines.size(), 3u);
    EXPECT_EQ(up.lines[1], "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(up.lines[2], "POST /chat/completions HTTP/1.1");
  }
  {
    // The models are asked of the upstream directly, before the proxy is needed. So the result
    // already names m1 although server_ was never started and the message itself fails.
    ScriptedServer up(std::map<std::string, std::string>{{"/v1/models", models}});
    const MessageTest r = app_.SendTestMessage("d", up.url(), true);
    EXPECT_EQ(r.Error, "proxy is not running — start it first");
    EXPECT_EQ(r.Model, "m1");
    EXPECT_TRUE(r.ViaProxy);
  }
  {
    // An empty list leaves no model to send to, and the error names the destination by the name
    // passed in, not by its URL.
    ScriptedServer up(std::map<std::string, std::string>{{"/v1/models", R"(200 {"data":[]})"}});
    EXPECT_EQ(app_.SendTestMessage("d", up.url(), false).Error, "d lists no models");
  }
}

TEST_F(ProxyAppTest, DesktopMethodsGoThroughTheInterface) {
  EXPECT_FALSE(call("SetAutostart", "[true]").failed);
  EXPECT_TRUE(call("AutostartEnabled", "[]").value.asBool());
  call("OpenURL", R"(["https://example.com/"])");
  EXPECT_EQ(desktop_.url, "https://example.com/");
  call("OpenConfigFolder", "[]");
  // The desktop is handed the path of the configuration file, not of its folder.
  EXPECT_EQ(desktop_.opened, dir_ + "/config.json");

  // Before the first save the user folder does not exist: it is made to be shown.
  const std::string fresh = dir_ + "/home/.config/kevo-proxy/config.json";
  useFileLocations(FileLocations{fresh, dir_ + "/state", ConfigSource::UserFolders});
  call("OpenConfigFolder", "[]");
  EXPECT_EQ(desktop_.opened, fresh);
  // FakeDesktop only records the path, so it must be the app that made the folder. The file itself
  // need not exist for that.
  EXPECT_TRUE(fs::is_directory(dir_ + "/home/.config/kevo-proxy"));
}

// The window module's page traffic: its script messages answered by script,
// events turned into script, and the page's QuitApp reaching the window's hook.
TEST_F(ProxyAppTest, WindowPageCallsAndEventsBecomeScripts) {
  PageBridge page(app_);
  // The callbacks for starting the proxy and the ticker do nothing, so the only events here are
  // those the test sends.
  ProgramShell host({.server = server_,
                     .app = app_,
                     .page = page,
                     .startProxy = [] {},
                     .startTicker = [](std::function<void()>) {}});
  // An answer is a script that resolves the page's call by its id, with a success flag and then
  // the result or the error text. Left-out args count as an empty list, but args of another kind
  // are an error. A message without a numeric id and a method given as text gets no script at all,
  // since there is no call to answer. The error text is escaped as JSON, so a quote in a method
  // name cannot end the string early.
  const std::pair<const char*, const char*> calls[] = {
      {R"({"id":7,"method":"AutostartEnabled","args":[]})",
       "window.__kevo && window.__kevo.resolve(7,true,false)"},
      {R"({"id":8,"method":"AutostartEnabled"})",
       "window.__kevo && window.__kevo.resolve(8,true,false)"},
      {R"({"id":9,"method":"No\"Such"})",
       R"(window.__kevo && window.__kevo.resolve(9,false,"unknown method No\"Such"))"},
      {R"({"id":10,"method":"GetConfig","args":{}})",
       R"(window.__kevo && window.__kevo.resolve(10,false,"arguments must be a JSON array"))"},
      {"not json", ""},
      {"[1]", ""},
      {R"({"method":"GetConfig"})", ""},
      {R"({"id":"1","method":"GetConfig"})", ""},
      {R"({"id":1,"method":2})", ""},
  };
  for (const auto& [message, want] : calls)
    EXPECT_EQ(host.answerPageCall(message), want) << message;

  std::vector<std::string> scripts;
  host.subscribePageEvents([&](const std::string& js) { scripts.push_back(js); });
  page.emit("stats", R"({"requests":1})");
  host.askConfirmExit();
  // Event names are escaped as well, including U+2028, which older JavaScript engines treat as a
  // line end inside a string literal. An empty payload becomes null, because the script needs some
  // value in that place.
  page.emit("a\"b\u2028", "");
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         R"(window.__kevo && window.__kevo.event("stats",{"requests":1}))",
                         R"(window.__kevo && window.__kevo.event("confirm-exit",null))",
                         "window.__kevo && window.__kevo.event(\"a\\\"b\\u2028\",null)",
                     }));

  // Checks the whole way round: the page's message goes through answerPageCall to the app's method
  // and from there to the hook the window installed.
  bool quit = false, onTop = false;
  host.setWindowHooks([&] { quit = true; }, [&](bool on) { onTop = on; });
  host.answerPageCall(R"({"id":11,"method":"SetAlwaysOnTop","args":[true]})");
  EXPECT_TRUE(onTop);
  host.answerPageCall(R"({"id":12,"method":"QuitApp","args":[]})");
  EXPECT_TRUE(quit);
}

// Which environments make the program try the window module at all.
TEST(Desktop, DisplayNamedByTheEnvironment) {
  char tmpl[] = "/tmp/kevo-runtime-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Three runtime folders: one with a real socket named wayland-0, one with an ordinary file of
  // that name, and the parent, which has no such entry.
  const std::string runtime = tmpl, socketDir = runtime + "/sock", fileDir = runtime + "/file";
  fs::create_directories(socketDir);
  fs::create_directories(fileDir);
  std::ofstream(fileDir + "/wayland-0") << "";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = socketDir + "/wayland-0";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding creates the socket file. Nothing listens on it, so a true result cannot depend on a
  // successful connection.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* display;
    const char* wayland;
    std::string runtimeDir;
    bool want;
  };
  // An empty DISPLAY counts as unset, while a named WAYLAND_DISPLAY is enough without a runtime
  // folder. With neither set, a wayland-0 entry in the runtime folder decides, and it has to be a
  // socket, not just a file of that name.
  const Case cases[] = {
      {nullptr, nullptr, "", false},
      {":0", nullptr, "", true},
      {"", nullptr, "", false},
      {nullptr, "wayland-1", "", true},
      {nullptr, nullptr, socketDir, true},
      {nullptr, nullptr, fileDir, false},
      {nullptr, nullptr, runtime, false},
  };
  const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
  // The optional keeps "unset" apart from "set but empty", so both can be restored exactly. The
  // values are copied because the pointers from getenv may not survive the setenv calls below.
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  const auto put = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const Case& c : cases) {
    put("DISPLAY", c.display);
    put("WAYLAND_DISPLAY", c.wayland);
    // An empty runtimeDir in a row means that the variable is removed, not set to an empty string.
    put("XDG_RUNTIME_DIR", c.runtimeDir.empty() ? nullptr : c.runtimeDir.c_str());
    EXPECT_EQ(displayNamed(), c.want) << (c.display ? c.display : "-") << " "
                                      << (c.wayland ? c.wayland : "-") << " " << c.runtimeDir;
  }
  // Later tests in the same process see the environment as it was before.
  for (size_t i = 0; i < saved.size(); ++i) put(names[i], saved[i] ? saved[i]->c_str() : nullptr);
  ::close(fd);
  fs::remove_all(runtime);
}

TEST(Desktop, ShellModuleThatCannotLoadSaysWhy) {
  char tmpl[] = "/tmp/kevo-module-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Whether the file is absent or is not a loadable library, the caller gets a null module and an
  // error with the full path, which tells the user where the module was looked for.
  LoadedShell missing = loadShellModule(dir);
  EXPECT_EQ(missing.module, nullptr);
  EXPECT_NE(missing.error.find(dir + "/kevo-proxy-gtk.so"), std::string::npos) << missing.error;

  // The temporary stream closes at the end of this statement, so the content is written before the
  // load is tried.
  std::ofstream(dir + "/kevo-proxy-gtk.so") << "not a shared object";
  LoadedShell garbage = loadShellModule(dir);
  EXPECT_EQ(garbage.module, nullptr);
  EXPECT_NE(garbage.error.find(dir + "/kevo-proxy-gtk.so"), std::string::npos) << garbage.error;
  fs::remove_all(dir);
}

TEST(Desktop, ShellModuleBesideTheProgramElseInTheInstalledLibraryFolder) {
  char tmpl[] = "/tmp/kevo-module-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  fs::create_directories(root + "/bin");
  // From a bin folder without a module the search goes to the sibling lib folder. Only its start
  // and end are checked; what lies between is left open.
  const std::string installed = shellModuleDir(root + "/bin");
  EXPECT_TRUE(installed.starts_with(root + "/lib/")) << installed;
  EXPECT_TRUE(installed.ends_with("/kevo-proxy")) << installed;
  // A folder that is not named bin and holds no module is returned as it is.
  EXPECT_EQ(shellModuleDir(root), root) << "a build tree or a portable copy";

  // An empty file is enough: the choice of folder looks at whether the module is there, not at
  // whether it loads.
  std::ofstream(root + "/bin/kevo-proxy-gtk.so") << "";
  EXPECT_EQ(shellModuleDir(root + "/bin"), root + "/bin") << "a module beside the program wins";
  fs::remove_all(root);
}

// The package ships the entry "start at login" writes for the installed program.
TEST(Desktop, PackagedAutostartEntryIsTheOneTheSwitchWrites) {
  std::ifstream in(std::string(KEVO_TESTDATA) + "/../../packaging/kevo-proxy-autostart.desktop.in");
  ASSERT_TRUE(in);
  std::stringstream s;
  s << in.rdbuf();
  std::string packaged = s.str();
  const std::string marker = "@KEVO_EXE@";
  // Puts the installed path where the template has its marker, as packaging would. If the marker
  // were missing, find would return npos and replace would throw, which fails the test. Only the
  // first marker is replaced, so a second one would show up as a difference below.
  packaged.replace(packaged.find(marker), marker.size(), "/usr/bin/kevo-proxy");
  EXPECT_EQ(packaged, autostartEntry("/usr/bin/kevo-proxy"));
}

TEST(Desktop, AutostartEntryAndURLs) {
  const std::string entry = autostartEntry("/opt/KEVO Proxy/kevo-proxy");
  EXPECT_NE(entry.find("Exec=\"/opt/KEVO Proxy/kevo-proxy\" --minimized\n"), std::string::npos)
      << entry;
  // Two layers of escaping meet in an Exec line. Quoting puts one backslash before $ and ", and
  // the desktop file's own string rules double each backslash, so the entry holds two before each
  // of them.
  EXPECT_NE(autostartEntry("/a/$b\"c").find("Exec=\"/a/\\\\$b\\\\\"c\" --minimized"),
            std::string::npos);
  // Accepted are http and https in upper or lower case with something after the slashes. Other
  // schemes, texts that look like an option, and a URL with a line break inside are refused.
  const std::pair<const char*, bool> urls[] = {
      {"https://example.com/x", true}, {"HTTP://example.com", true},   {"http://", false},
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false}, {"-x", false},
      {"https://a\nb", false},
  };
  for (auto [u, ok] : urls) EXPECT_EQ(openableURL(u), ok) << u;
}

TEST(Desktop, XdgAutostartRoundTrip) {
  char tmpl[] = "/tmp/kevo-xdg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("XDG_CONFIG_HOME", tmpl, 1);
  // Created after XDG_CONFIG_HOME is set, so that the entry goes to the scratch folder and not
  // into the user's own autostart folder. The blank in the program path makes the round trip cover
  // a quoted Exec line too.
  XdgDesktop d("/usr/bin/kevo proxy");
  EXPECT_FALSE(d.AutostartEnabled());
  // The steps build on each other: this error depends on no entry having been written yet, while
  // the same call further down succeeds because the entry exists by then.
  EXPECT_FALSE(d.SetAutostart(false).empty()) << "removing an absent entry is an error";
  EXPECT_EQ(d.SetAutostart(true), "");
  EXPECT_TRUE(d.AutostartEnabled());
  EXPECT_EQ(d.entryPath(), std::string(tmpl) + "/autostart/kevo-proxy.desktop");
  EXPECT_EQ(d.SetAutostart(false), "");
  EXPECT_FALSE(d.AutostartEnabled());
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(tmpl);
}

// The port must be present and equal, and the host name is compared without regard to case. An
// origin has to match as a whole, so a longer text that merely starts with the right one is
// refused, as is "null", which browsers send for pages without an origin of their own.
TEST(Bridge, HostOriginAndToken) {
  EXPECT_TRUE(hostAllowed("127.0.0.1:5101", 5101));
  EXPECT_TRUE(hostAllowed("LOCALHOST:5101", 5101));
  EXPECT_FALSE(hostAllowed("127.0.0.1:5102", 5101));
  EXPECT_FALSE(hostAllowed("evil.example:5101", 5101));
  EXPECT_FALSE(hostAllowed("127.0.0.1", 5101));
  EXPECT_TRUE(ownOrigin("http://127.0.0.1:5101", 5101));
  EXPECT_FALSE(ownOrigin("http://127.0.0.1:5101.evil", 5101));
  EXPECT_FALSE(ownOrigin("null", 5101));
  const std::string t = randomToken();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two tokens in a row must differ, which rules out a fixed value or one seeded the same way on
  // each call.
  EXPECT_NE(t, randomToken());
  EXPECT_TRUE(tokenMatches(t, t));
  EXPECT_FALSE(tokenMatches(t.substr(1), t));
  // Two empty strings are equal and still do not match, so a token that was never set cannot be
  // met by a request without one.
  EXPECT_FALSE(tokenMatches("", ""));
}

}  // namespace
}  // namespace kevo::gui
