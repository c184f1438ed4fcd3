#pragma once
// The page's calls and events, and the loopback HTTP server that carries them to
// any browser.
//
// PageBridge is transport-neutral: a call by method name with its arguments as a
// JSON array, answered with the result's JSON or the error text; events fanned
// out to every subscriber. The desktop window uses it in-process; WebBridge
// carries it over HTTP: POST /api/METHOD, Server-Sent Events from GET /api/events.
//
// WebBridge listens on 127.0.0.1 only and answers a request only when its Host
// names that address (or localhost) with the panel's port, so a page of another
// site cannot reach it by DNS rebinding; every /api request must carry the
// per-process token (header X-KEVO-Panel-Token; the events stream, which
// EventSource opens without headers, takes it as the query parameter "token");
// a POST from another origin is refused.
//
// Connections are served on one event loop thread; page calls, which may wait
// for the network, run on a few threads of their own. At most kMaxConnections
// are open: beyond that the one idle longest (waiting for a request) is closed
// to make room, and when every one is busy (in a call or an event stream) the
// new connection gets 503.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gui/app.h"

namespace kevo::gui {

class PageBridge {
 public:
  explicit PageBridge(ProxyApp& app) : app_(app) {}

  struct Answer {
    bool ok = false;
    std::string json;   // the result, when ok
    std::string error;  // the error text, when not
  };
  // argsJson: a JSON array (empty text counts as no arguments).
  Answer call(std::string_view method, std::string_view argsJson);

  using Listener = std::function<void(const std::string& event, const std::string& dataJson)>;
  int subscribe(Listener l);
  void unsubscribe(int id);
  // dataJson empty: an event without a datum.
  void emit(const std::string& event, const std::string& dataJson);

 private:
  ProxyApp& app_;
  std::mutex mu_;
  int next_ = 0;
  std::map<int, Listener> listeners_;
};

class WebBridge {
 public:
  // Far above what the panel's one or two browsers open.
  static constexpr size_t kMaxConnections = 64;

  WebBridge(PageBridge& page, std::string_view html);
  ~WebBridge();  // stop()
  WebBridge(const WebBridge&) = delete;
  WebBridge& operator=(const WebBridge&) = delete;

  // Listens on 127.0.0.1:port; 0 picks a free port, and so does a taken one.
  // Returns the error text, empty on success.
  std::string start(uint16_t port);
  // Closes the listener and every connection, and waits for calls still running.
  void stop();

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // http://127.0.0.1:PORT/#token=TOKEN
  std::string url() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::string token_;
};

// 32 lower-case hex digits from the system's secure random source.
std::string randomToken();
// Host header values the panel answers: 127.0.0.1:PORT and localhost:PORT.
bool hostAllowed(std::string_view host, uint16_t port);
// An Origin header value that is the panel's own.
bool ownOrigin(std::string_view origin, uint16_t port);
// Constant-time comparison of a presented token with the real one.
bool tokenMatches(std::string_view presented, std::string_view token);

}  // namespace kevo::gui
