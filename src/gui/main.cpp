// The program: loads and applies config.json, starts the proxy and runs until
// SIGINT or SIGTERM. The desktop window arrives later; until then every start
// is headless.

#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include <pthread.h>

#include "kevoproxy/config/config.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/net/http_client.h"
#include "kevoproxy/server/server.h"
#include "kevoproxy/util/fd_limit.h"
#include "kevoproxy/util/log.h"

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") headless = true;
  (void)headless;  // no window yet: both modes run headless

  // Block the stop signals in every thread; main waits for them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  kevo::log::init(kevo::ExeDir() + "/kevo-proxy-gui.log", true);
  kevo::raiseOpenFileLimit();  // one descriptor per client and one per upstream
  kevo::Apply(kevo::Load());
  kevo::net::outboundClient();  // TLS contexts exist before the first request

  kevo::Server server;
  if (auto err = server.Start(); !err.empty()) kevo::log::line("proxy failed to start: " + err);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  kevo::log::printf("received {}, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
  server.Stop();
  return 0;
}
