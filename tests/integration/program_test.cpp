// The kevo-proxy program itself: configuration found beside the executable,
// the health reply of a fresh process, a listener that cannot start, listen
// values that can never work, a clean stop on SIGTERM and SIGINT, the window
// module left unloaded when the program runs headless or cannot show the
// window, and the browser panel's port under many idle connections and
// failing accepts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace kevo::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A copy of the program in a directory of its own, so that config.json and
// the log file beside the executable belong to this test alone. The window
// module comes along when the build has one.
struct Installed {
  fs::path dir;
  explicit Installed(bool withWindowModule = true) {
    dir = fs::temp_directory_path() /
          ("kevo-program-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    fs::copy_file(KEVO_PROXY_BIN, dir / "kevo-proxy");
    if (withWindowModule && fs::exists(KEVO_SHELL_MODULE))
      fs::copy_file(KEVO_SHELL_MODULE, dir / "kevo-proxy-gtk.so");
  }
  ~Installed() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void config(const std::string& json) const { std::ofstream(dir / "config.json") << json; }
  std::string log() const { return slurp(dir / "kevo-proxy-gui.log"); }
  std::string exe() const { return (dir / "kevo-proxy").string(); }
};

// An environment variable for the children started while it lives (null: unset).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    put(value);
  }
  ~ScopedEnv() { put(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void put(const char* value) {
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The window's libraries (and the module that brings them) in a process's map.
std::vector<std::string> windowLibrariesMapped(pid_t pid) {
  const std::string maps = slurp("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  for (const char* lib : {"libgtk-", "libgdk-", "libwebkit2gtk", "libayatana", "kevo-proxy-gtk.so"})
    if (maps.find(lib) != std::string::npos) found.push_back(lib);
  return found;
}

TEST(Program, FreshProcessHealthIsByteExactAndSigtermStopsCleanly) {
  Installed app;
  const uint16_t port = freePort(), dead = freePort();
  const std::string up = "127.0.0.1:" + std::to_string(dead);
  app.config(R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
             R"(,"upstreams":{"default":"http://)" + up + R"(","cred":"http://user:pw@)" + up +
             R"(/v1"},"authToken":"tok"})");
  // A display named and the module beside the program: --headless still loads no window.
  ScopedEnv display("DISPLAY", ":0");
  Child prog({app.exe(), "--headless"}, "/", false);
  ASSERT_TRUE(waitFor([&] { return listening(port); }));
  EXPECT_EQ(windowLibrariesMapped(prog.pid()), std::vector<std::string>{});

  Reply h = call(port, {.target = "/health"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(
      h.body,
      R"({"status":"ok","upstreams":{"cred":"http://user:xxxxx@)" + up +
          R"(/v1","default":"http://)" + up +
          R"("},"bypassed_ups":[],"requests":0,"saved_est_tokens":0,"compressions":0,"zaft_filtered":0,"redacted":0,"total_tokens":0,"tokens_per_sec":0.0,"decode_tps":0.0,"decode_tps_by_upstream":{},)"
          R"("tokens":{"anthropic":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0},)"
          R"("chat":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0},)"
          R"("responses":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0},)"
          R"("total":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0}},)"
          R"("estimated_cost_saved":0.000})");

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
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

TEST(Program, HelpVersionAndUnknownOptions) {
  Installed app;
  const Ran help = runToEnd(app, "--help");
  EXPECT_EQ(help.status, 0);
  for (const char* opt :
       {"--headless", "--minimized", "--panel-port", "--config", "--paths", "--help", "--version"})
    EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
  const Ran version = runToEnd(app, "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kevo-proxy 1.5.2\n");
  for (const char* bad : {"--bogus", "--Minimized", "--panel-port", "--panel-port 70000",
                          "--config", "--config ''"}) {
    const Ran r = runToEnd(app, bad);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("usage: kevo-proxy"), std::string::npos) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}

unsigned modeOf(const std::filesystem::path& p) {
  std::error_code ec;
  const auto perms = std::filesystem::status(p, ec).permissions();
  return ec ? 0u : static_cast<unsigned>(perms) & 0777u;
}

// Without a config.json beside it or in the working directory, the program
// keeps its files in the user's XDG folders, owner-only, and nothing beside
// itself; --config moves all of them beside the file named.
TEST(Program, UserFoldersWithoutAPortableConfig) {
  Installed app(false);
  const std::filesystem::path home = app.dir / "home";
  std::filesystem::create_directories(home);
  ScopedEnv h("HOME", home.c_str()), c("XDG_CONFIG_HOME", nullptr), s("XDG_STATE_HOME", nullptr);
  const std::string config = (home / ".config/kevo-proxy/config.json").string();
  const std::filesystem::path state = home / ".local/state/kevo-proxy";

  const Ran paths = runToEnd(app, "--paths");
  EXPECT_EQ(paths.status, 0) << paths.err;
  EXPECT_EQ(paths.out, "config: " + config + "\nlog: " + (state / "kevo-proxy-gui.log").string() +
                           "\narchive: " + (state / "kevo-archive.jsonl").string() + "\nsavings: " +
                           (state / "savings.jsonl").string() + "\nchosen from: user folders\n");
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "--paths creates nothing";

  const Ran given = runToEnd(app, "--config sub/k.json --paths");
  EXPECT_EQ(given.out.substr(0, given.out.find("\narchive")),
            "config: " + (app.dir / "sub/k.json").string() +
                "\nlog: " + (app.dir / "sub/kevo-proxy-gui.log").string());

  const uint16_t port = freePort();
  std::filesystem::create_directories(home / ".config/kevo-proxy");
  std::ofstream(config) << R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}";
  Child prog({app.exe(), "--headless", "--panel-port", "0"}, app.dir.string(), false);
  ASSERT_TRUE(waitFor([&] { return listening(port); }, 10s));
  EXPECT_EQ(prog.stop(SIGTERM), 0);
  EXPECT_NE(slurp(state / "kevo-proxy-gui.log").find("KEVO-proxy on http://127.0.0.1:"),
            std::string::npos);
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(state / "kevo-proxy-gui.log"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(app.dir / "kevo-proxy-gui.log"));
}

// Standard error in the journal (a user service): the panel's token goes to an
// owner-only file in the state folder, never into the journal.
TEST(Program, PanelTokenStaysOutOfTheJournal) {
  Installed app(false);
  const uint16_t port = freePort();
  app.config(R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
  const std::filesystem::path err = app.dir / "journal.txt", file = app.dir / "panel-url";
  // JOURNAL_STREAM names the device and inode of the stream systemd connected.
  Child prog({"/bin/sh", "-c",
              ": >journal.txt; JOURNAL_STREAM=$(stat -c %d:%i journal.txt) exec \"$0\" --headless "
              "--panel-port 0 2>>journal.txt",
              app.exe()},
             app.dir.string(), false);
  ASSERT_TRUE(waitFor([&] { return slurp(err).find("control panel:") != std::string::npos; }, 10s))
      << slurp(err);
  EXPECT_EQ(prog.stop(SIGTERM), 0);
  const std::string journal = slurp(err), url = slurp(file);
  EXPECT_EQ(journal.find("token="), std::string::npos) << journal;
  EXPECT_NE(journal.find("(with its token in " + file.string() + ")"), std::string::npos)
      << journal;
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_NE(url.find("#token="), std::string::npos) << url;
  EXPECT_EQ(modeOf(file), 0600u);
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

// Listen values that pass the type check but can never work end the headless
// program at once with a message that names the key; the usual hosts start.
TEST(Program, HeadlessExitsOnListenValuesThatCannotWork) {
  struct Case {
    const char* what;
    std::string host;
    std::string port;  // as written in config.json
    std::string message;
  };
  const Case refused[] = {
      {"negative port", "127.0.0.1", "-1", "port must be between 1 and 65535"},
      {"port past 65535", "127.0.0.1", "65536", "port must be between 1 and 65535"},
      {"largest integer as port", "127.0.0.1", "9223372036854775807",
       "port must be between 1 and 65535"},
      {"host that does not resolve", "abc", "5100", "host \"abc\" does not resolve: "},
      {"address of another machine", "192.0.2.1", "5100",
       "host \"192.0.2.1\" cannot be listened on: "},
  };
  Installed app(false);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    app.config(R"({"host":")" + c.host + R"(","port":)" + c.port + "}");
    const Ran r = runToEnd(app, "--headless --panel-port 0");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(
        r.err.find("kevo-proxy: config " + (app.dir / "config.json").string() + ": " + c.message),
        std::string::npos)
        << r.err;
  }

  // Found only when the listener starts: an upstream that is the proxy itself.
  const uint16_t self = freePort();
  app.config(R"({"host":"127.0.0.1","port":)" + std::to_string(self) +
             R"(,"upstreams":{"default":"http://127.0.0.1:)" + std::to_string(self) + R"("}})");
  const Ran loop = runToEnd(app, "--headless --panel-port 0");
  EXPECT_EQ(loop.status, 1) << loop.err;
  EXPECT_NE(loop.err.find("the proxy cannot start: upstream \"default\""), std::string::npos)
      << loop.err;

  for (const char* host : {"0.0.0.0", "::", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const uint16_t port = freePort();
    app.config(R"({"host":")" + std::string(host) + R"(","port":)" + std::to_string(port) + "}");
    std::filesystem::remove(app.dir / "kevo-proxy-gui.log");
    Child prog({app.exe(), "--headless", "--panel-port", "0"}, "/", false);
    EXPECT_TRUE(waitFor([&] { return listening(port); }, 10s)) << app.log();
    EXPECT_EQ(prog.stop(SIGTERM), 0);
  }
}

// The panel's port as the program's log names it; 0 until it does.
uint16_t panelPort(const Installed& app) {
  static constexpr std::string_view kLine = "control panel on 127.0.0.1:";
  const std::string log = app.log();
  const size_t at = log.find(kLine);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(log.c_str() + at + kLine.size()));
}

Reply panelPage(uint16_t panel) {
  Client c(panel);
  c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panel) +
         "\r\nConnection: close\r\n\r\n");
  return c.read();
}

int threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return -1;
}

// Idle connections to the panel cost no thread each and never lock the panel
// out: past the cap the one idle longest is closed to make room.
TEST(Program, ManyIdlePanelConnectionsLeaveThePanelAndTheProxyServing) {
  Installed app(false);
  const uint16_t port = freePort();
  app.config(R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
  Child prog({app.exe(), "--headless", "--panel-port", "0"}, "/", false);
  ASSERT_TRUE(waitFor([&] { return listening(port); }, 10s));
  ASSERT_TRUE(waitFor([&] { return panelPort(app) != 0; }, 10s)) << app.log();
  const uint16_t panel = panelPort(app);
  const int threadsBefore = threadCount(prog.pid());

  constexpr int kIdle = 300;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Client>(panel));

  const Reply page = panelPage(panel);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(call(port, {.target = "/health"}).status, 200);
  EXPECT_EQ(::kill(prog.pid(), 0), 0) << "the program exited";
  EXPECT_LE(threadCount(prog.pid()), threadsBefore + 2) << "threads grew with the connections";

  // Everything accepted before the page request is in; all but the cap's worth
  // (less the page's own) were closed to make room, the oldest first.
  int closed = 0;
  for (auto& c : idle) closed += c->closedWithin(20ms) ? 1 : 0;
  EXPECT_GE(closed, kIdle - 63);
  EXPECT_TRUE(idle.front()->closedWithin(20ms)) << "the oldest idle one stays open";
  EXPECT_EQ(prog.stop(SIGTERM), 0);
}

// With its descriptors used up the panel cannot accept; it says so once, waits,
// and serves again once descriptors come free.
TEST(Program, PanelSurvivesFailingAcceptsAndServesAgain) {
  Installed app(false);
  const uint16_t port = freePort();
  app.config(R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
  // A descriptor limit low enough that the panel's connections use it up before
  // its connection cap.
  Child prog({"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" --headless --panel-port 0", app.exe()},
             "/", false);
  ASSERT_TRUE(waitFor([&] { return listening(port); }, 10s));
  ASSERT_TRUE(waitFor([&] { return panelPort(app) != 0; }, 10s)) << app.log();
  const uint16_t panel = panelPort(app);

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Client>(panel));
  ASSERT_TRUE(waitFor(
      [&] { return app.log().find("control panel: accept failed") != std::string::npos; }, 10s))
      << app.log();
  std::this_thread::sleep_for(500ms);  // several failed tries, still one line
  EXPECT_EQ(::kill(prog.pid(), 0), 0) << "the program exited";

  idle.clear();
  EXPECT_EQ(panelPage(panel).status, 200);
  EXPECT_EQ(call(port, {.target = "/health"}).status, 200);
  const std::string log = app.log();
  const size_t first = log.find("control panel: accept failed");
  EXPECT_EQ(log.find("control panel: accept failed", first + 1), std::string::npos) << log;
  EXPECT_EQ(prog.stop(SIGTERM), 0);
}

// With a display named but no window to show, the program serves the panel to
// a browser, as without a display; a module that cannot load says why in one line.
TEST(Program, FallsBackToTheBrowserPanelWhenTheWindowCannotOpen) {
  enum class Module { Missing, NotSharedObject, Built };
  struct Case {
    const char* name;
    Module module;
    bool explains;
  };
  const Case cases[] = {
      {"module missing", Module::Missing, true},
      {"module not a shared object", Module::NotSharedObject, true},
      {"display that cannot be opened", Module::Built, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.module == Module::Built && !fs::exists(KEVO_SHELL_MODULE)) continue;
    Installed app(c.module == Module::Built);
    if (c.module == Module::NotSharedObject)
      std::ofstream(app.dir / "kevo-proxy-gtk.so") << "not a shared object";
    const uint16_t port = freePort();
    app.config(R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
    // No X server answers on this display, and no Wayland one is named.
    ScopedEnv display("DISPLAY", ":31999");
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", app.dir.c_str());
    Child prog({app.exe(), "--panel-port", "0"}, "/", false);
    EXPECT_TRUE(waitFor([&] { return listening(port); }));
    EXPECT_TRUE(waitFor(
        [&] { return app.log().find("control panel on 127.0.0.1:") != std::string::npos; }, 10s))
        << app.log();
    const std::string log = app.log();
    const std::string line = "desktop window unavailable, serving the control panel to a browser: ";
    const auto at = log.find(line);
    if (c.explains) {
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "one line only: " << log;
      EXPECT_NE(log.find((app.dir / "kevo-proxy-gtk.so").string(), at), std::string::npos) << log;
      EXPECT_EQ(windowLibrariesMapped(prog.pid()), std::vector<std::string>{});
    } else {
      EXPECT_EQ(at, std::string::npos) << log;
    }
    // The stop signals reach the headless program's wait.
    EXPECT_EQ(prog.stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace kevo::itest
