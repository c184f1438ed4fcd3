// The kevo-proxy program itself: configuration found beside the executable,
// the health reply of a fresh process, a listener that cannot start, and a
// clean stop on SIGTERM and SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace kevo::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of the program in a directory of its own, so that config.json and
// the log file beside the executable belong to this test alone.
struct Installed {
  fs::path dir;
  Installed() {
    dir = fs::temp_directory_path() /
          ("kevo-program-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    fs::copy_file(KEVO_PROXY_BIN, dir / "kevo-proxy");
  }
  ~Installed() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void config(const std::string& json) const { std::ofstream(dir / "config.json") << json; }
  std::string log() const {
    std::ifstream in(dir / "kevo-proxy-gui.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string exe() const { return (dir / "kevo-proxy").string(); }
};

bool waitListening(uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      Client c(port);
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return false;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(Program, FreshProcessHealthIsByteExactAndSigtermStopsCleanly) {
  Installed app;
  const uint16_t port = deadPort(), dead = deadPort();
  const std::string up = "127.0.0.1:" + std::to_string(dead);
  app.config(R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
             R"(,"upstreams":{"default":"http://)" + up + R"(","cred":"http://user:pw@)" + up +
             R"(/v1"},"authToken":"tok"})");
  Child prog({app.exe(), "--headless"}, "/", false);
  ASSERT_TRUE(waitListening(port, 10s));

  Reply h = call(port, {.target = "/health"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(
      h.body,
      R"({"status":"ok","upstreams":{"cred":"http://user:xxxxx@)" + up +
          R"(/v1","default":"http://)" + up +
          R"("},"bypassed_ups":[],"requests":0,"saved_est_tokens":0,"compressions":0,"zaft_filtered":0,"redacted":0,"total_tokens":0,"tokens_per_sec":0.0,"decode_tps":0.0,"decode_tps_by_upstream":{}})");

  // The token from the file applies; with it, the request goes on (and fails upstream).
  EXPECT_EQ(call(port, {.target = "/v1/models"}).status, 401);
  EXPECT_EQ(
      call(port, {.target = "/v1/models", .headers = {{"Authorization", "Bearer tok"}}}).status,
      502);

  EXPECT_EQ(prog.stop(SIGTERM), 0);
  const std::string log = app.log();
  EXPECT_NE(
      log.find("KEVO-proxy on http://127.0.0.1:" + std::to_string(port) +
               "  upstreams: map[cred:http://user:xxxxx@" + up + "/v1 default:http://" + up + "]"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("GET /v1/models -> http://" + up + "/v1/models"), std::string::npos) << log;
  EXPECT_NE(log.find("upstream default: "), std::string::npos) << log;
  EXPECT_EQ(log.find("user:pw"), std::string::npos) << "password in the log";
}

TEST(Program, KeepsRunningWhenTheListenerCannotStartAndStopsOnSigint) {
  // Hold the configured port so the proxy's listen fails.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  Installed app;
  app.config(R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
  Child prog({app.exe(), "--headless"}, "/", false);
  const std::string expect =
      "proxy failed to start: listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_TRUE(waitFor([&] { return app.log().find(expect) != std::string::npos; }, 10s))
      << app.log();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::kill(prog.pid(), 0), 0) << "the program exited";
  EXPECT_EQ(prog.stop(SIGINT), 0);
  ::close(holder);
}

// Runs the program to its end; returns the exit status with both outputs.
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran runToEnd(const Installed& app, const std::string& args) {
  const std::string out = (app.dir / "out.txt").string(), err = (app.dir / "err.txt").string();
  const int rc = std::system(("cd '" + app.dir.string() + "' && timeout 20 ./kevo-proxy " + args +
                              " >'" + out + "' 2>'" + err + "'")
                                 .c_str());
  const auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

TEST(Program, HelpVersionAndUnknownOptions) {
  Installed app;
  const Ran help = runToEnd(app, "--help");
  EXPECT_EQ(help.status, 0);
  for (const char* opt : {"--headless", "--minimized", "--panel-port", "--help", "--version"})
    EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
  const Ran version = runToEnd(app, "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kevo-proxy 1.5.2\n");
  for (const char* bad : {"--bogus", "--Minimized", "--panel-port", "--panel-port 70000"}) {
    const Ran r = runToEnd(app, bad);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("usage: kevo-proxy"), std::string::npos) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}

TEST(Program, HeadlessExitsOnAConfigItCannotReadOrParse) {
  Installed app;
  app.config(R"({"host":"127.0.0.1","port":)");
  Ran r = runToEnd(app, "--headless --panel-port 0");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("config " + (app.dir / "config.json").string()), std::string::npos) << r.err;

  std::filesystem::remove(app.dir / "config.json");
  std::filesystem::create_directory(app.dir / "config.json");
  r = runToEnd(app, "--headless --panel-port 0");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kevo::itest
