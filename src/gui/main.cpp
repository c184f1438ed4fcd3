// The program: loads and applies config.json, starts the proxy and hands over
// to the desktop window, or, with --headless, without a display or without the
// window module, serves the control panel to a browser on 127.0.0.1 and runs
// until SIGINT or SIGTERM. The window (GTK, WebKitGTK) lives in a module loaded
// only when it is shown, so the headless program never maps those libraries.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>

#include "gui/app.h"
#include "gui/autostart.h"
#include "gui/page.h"
#include "gui/shell_host.h"
#include "gui/shell_loader.h"
#include "gui/web_bridge.h"
#include "kevoproxy/config/config.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/config/paths.h"
#include "kevoproxy/net/http_client.h"
#include "kevoproxy/server/server.h"
#include "kevoproxy/server/summary_sharing.h"
#include "kevoproxy/share/shared_store.h"
#include "kevoproxy/util/fd_limit.h"
#include "kevoproxy/util/log.h"

namespace {

constexpr const char* kVersion = KEVO_VERSION;
constexpr uint16_t kDefaultPanelPort = 5101;

constexpr const char* kUsage =
    "usage: kevo-proxy [--headless] [--minimized] [--panel-port N] [--config PATH]\n"
    "       kevo-proxy [--config PATH] --paths\n"
    "       kevo-proxy --help | --version\n"
    "\n"
    "Runs the KEVO Proxy and its control panel.\n"
    "\n"
    "  --headless       run without a window and serve the control panel to a browser\n"
    "                   on 127.0.0.1 (also the choice when no display is available)\n"
    "  --minimized      start hidden in the tray (desktop window)\n"
    "  --panel-port N   port of the browser control panel (default 5101; 0 picks a\n"
    "                   free port; a taken port falls back to a free one)\n"
    "  --config PATH    the configuration file; the log, archive and savings history\n"
    "                   go beside it (default: config.json beside the executable or\n"
    "                   in the working directory when one exists there, else\n"
    "                   $XDG_CONFIG_HOME/kevo-proxy/config.json)\n"
    "  --paths          print where the configuration, log, archive and savings\n"
    "                   history are, and exit\n"
    "  --help           print this help and exit\n"
    "  --version        print the version and exit\n";

struct Options {
  bool headless = false;
  bool minimized = false;
  uint16_t panelPort = kDefaultPanelPort;
  std::string configArg;
  bool printPaths = false;
};

// Exits for --help, --version and bad arguments.
Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("kevo-proxy %s\n", kVersion);
      std::exit(0);
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--minimized") {
      o.minimized = true;
    } else if (a == "--paths") {
      o.printPaths = true;
    } else if (a == "--config" && i + 1 < argc && argv[i + 1][0] != '\0') {
      o.configArg = argv[++i];
    } else if (a == "--panel-port" && i + 1 < argc) {
      const std::string v = argv[++i];
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0 || n > 65535) {
        std::fprintf(stderr,
                     "kevo-proxy: --panel-port wants a port number (0-65535), got \"%s\"\n\n%s",
                     v.c_str(), kUsage);
        std::exit(2);
      }
      o.panelPort = static_cast<uint16_t>(n);
    } else {
      std::fprintf(stderr, "kevo-proxy: unknown option \"%s\"\n\n%s", argv[i], kUsage);
      std::exit(2);
    }
  }
  return o;
}

// The configuration problem that stops the headless program: a file that
// exists but cannot be read, or that does not decode. Empty when fine.
std::string configProblem() {
  if (auto e = kevo::LoadErr()) return *e;
  const std::string path = kevo::ConfigPath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  if (S_ISDIR(st.st_mode)) return "config " + path + ": is a directory";
  if (!in) return "config " + path + ": " + std::strerror(errno);
  return {};
}

// The statistics task: a snapshot every 2 s to the page and to the shell.
class Ticker {
 public:
  void start(std::function<void()> tick) {
    thread_ = std::thread([this, tick = std::move(tick)] {
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, std::chrono::seconds(2), [&] { return stopping_; })) {
        lk.unlock();
        tick();
        lk.lock();
      }
    });
  }
  ~Ticker() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// True when standard error is the systemd journal (JOURNAL_STREAM names its
// device and inode), which keeps lines long after the process and which more
// than the user may read.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  if (!stream || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Writes the panel's address with its token to an owner-only file; the error
// text, empty on success.
std::string writePrivateFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const bool ok = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  return ok ? std::string() : path + ": " + std::strerror(err);
}

// The start error, empty when the proxy listens (or did not fail to).
std::string startProxy(kevo::srv::Server& server) {
  std::string err = server.Start();
  if (!err.empty()) kevo::log::line("proxy failed to start: " + err);
  return err;
}

int runHeadless(const Options& o, kevo::srv::Server& server, kevo::gui::ProxyApp& app,
                kevo::gui::PageBridge& page, const sigset_t& stopSignals) {
  // A port another program holds may come free, or be changed from the panel;
  // any other failure to start comes from the configuration and would leave
  // the program up for nothing.
  if (auto err = startProxy(server);
      !err.empty() && err.find("Address already in use") == std::string::npos) {
    const char* hint = err.starts_with("listen tcp") ? " (check \"host\" and \"port\")" : "";
    std::fprintf(stderr, "kevo-proxy: config %s: the proxy cannot start%s: %s\n",
                 kevo::ConfigPath().c_str(), hint, err.c_str());
    kevo::log::flush();
    return 1;
  }
  // QuitApp from the page ends the process as a signal would.
  app.setHooks({.quit = [] { ::kill(::getpid(), SIGTERM); }, .setAlwaysOnTop = nullptr});
  kevo::gui::WebBridge web(page, kevo::gui::indexHtml());
  if (auto err = web.start(o.panelPort); !err.empty()) {
    kevo::log::line(err);
    server.Stop();
    return 1;
  }
  // The token is a credential: the log file gets the address, the terminal the
  // address with its token. The journal (a user service) gets the name of an
  // owner-only file that holds it.
  kevo::log::printf("control panel on 127.0.0.1:{}", web.port());
  const auto now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  if (stderrIsJournal()) {
    const std::string file = kevo::fileLocations().stateDir + "/panel-url";
    if (auto err = writePrivateFile(file, web.url() + "\n"); !err.empty())
      kevo::log::line("control panel address not written: " + err);
    std::fprintf(stderr, "%s control panel: http://127.0.0.1:%u/ (with its token in %s)\n", stamp,
                 static_cast<unsigned>(web.port()), file.c_str());
  } else {
    std::fprintf(stderr, "%s control panel: %s\n", stamp, web.url().c_str());
  }
  std::fflush(stderr);

  Ticker ticker;
  ticker.start([&] { page.emit("stats", kevo::srv::toJSON(server.Snapshot())); });

  int sig = 0;
  sigwait(&stopSignals, &sig);
  kevo::log::printf("received {}, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
  web.stop();
  server.Stop();
  kevo::log::flush();
  return 0;
}

// Fixes the program's file locations for the life of the process. The user
// folders hold the access token and the archived texts: owner only.
kevo::FileLocations settleLocations(const std::string& configArg) {
  kevo::FileLocations where = kevo::resolveLocations(kevo::processInputs(configArg));
  kevo::useFileLocations(where);
  if (!where.portable()) {
    if (auto err = kevo::makePrivateDir(where.stateDir); !err.empty())
      std::fprintf(stderr, "kevo-proxy: %s\n", err.c_str());
    ::chmod(where.stateDir.c_str(), 0700);
  }
  return where;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parseArgs(argc, argv);
  if (opts.printPaths) {
    const auto where = kevo::resolveLocations(kevo::processInputs(opts.configArg));
    std::fputs(kevo::describeLocations(where).c_str(), stdout);
    return 0;
  }
  const kevo::FileLocations where = settleLocations(opts.configArg);

  // Block the stop signals in every thread; the headless program waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  std::signal(SIGPIPE, SIG_IGN);

  // The window module is loaded only to be shown; one that cannot be loaded
  // leaves the program headless, and the log says why.
  const kevo::gui::ShellModule* shell = nullptr;
  std::string shellProblem;
  if (!opts.headless && kevo::gui::displayNamed()) {
    kevo::gui::LoadedShell loaded =
        kevo::gui::loadShellModule(kevo::gui::shellModuleDir(kevo::ExeDir()));
    if (!loaded.module)
      shellProblem = std::move(loaded.error);
    else if (loaded.module->desktopAvailable())
      shell = loaded.module;
  }
  const bool headless = shell == nullptr;
  // Block the stop signals in every thread started from here on. Headless, the
  // main thread waits for them; with a window, a signal still ends the program
  // at once, after the buffered log lines are written.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (!headless) {
    std::thread([stopSignals] {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      kevo::log::printf("received {}, exiting", sig == SIGINT ? "SIGINT" : "SIGTERM");
      kevo::log::flush();
      std::signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
      ::raise(sig);
    }).detach();
  }

  kevo::log::init(where.log(), headless);
  if (!shellProblem.empty())
    kevo::log::line("desktop window unavailable, serving the control panel to a browser: " +
                    shellProblem);
  kevo::raiseOpenFileLimit();  // one descriptor per client and one per upstream
  kevo::Apply(kevo::Load());
  if (headless) {
    // Without a window nobody would see why the proxy refuses to start.
    if (auto problem = configProblem(); !problem.empty()) {
      std::fprintf(stderr, "kevo-proxy: %s\n", problem.c_str());
      return 1;
    }
    if (auto problem = kevo::ValidateListen(*kevo::liveConfig()); !problem.empty()) {
      std::fprintf(stderr, "kevo-proxy: config %s: %s\n", kevo::ConfigPath().c_str(),
                   problem.c_str());
      return 1;
    }
  }
  // Several instances as one: the store is opened before the listener, so that the
  // first request already shares its state.
  if (auto problem = kevo::share::openSharedStore(*kevo::liveConfig()); !problem.empty()) {
    kevo::log::line("shared store not used: " + problem);
    if (headless) {
      std::fprintf(stderr, "kevo-proxy: config %s: %s\n", kevo::ConfigPath().c_str(),
                   problem.c_str());
      return 1;
    }
  }
  kevo::srv::shareSummarySessions();
  kevo::net::outboundClient();  // TLS contexts exist before the first request

  kevo::srv::Server server;
  kevo::gui::XdgDesktop desktop;
  kevo::gui::ProxyApp app(server, desktop);
  kevo::gui::PageBridge page(app);
  if (headless) return runHeadless(opts, server, app, page, stopSignals);

  Ticker ticker;
  kevo::gui::ProgramShell host({
      .server = server,
      .app = app,
      .page = page,
      .startProxy = [&] { startProxy(server); },
      .startTicker = [&](std::function<void()> tick) { ticker.start(std::move(tick)); },
  });
  const int code = shell->run(host, opts.minimized);
  server.Stop();
  return code;
}
