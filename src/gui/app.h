#pragma once
// ProxyApp: the service object the control panel page calls. Every method takes
// and returns JSON-shaped values and forwards to the core; a few carry logic of
// their own (save with validation and restart, the taken-port message, the
// model-list probe and the test message). Platform-neutral: the window and the
// desktop come in through hooks and the Desktop interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/autostart.h"
#include "kevoproxy/config/config.h"
#include "kevoproxy/json/value.h"

namespace kevo::srv {
class Server;
}

namespace kevo::gui {

struct UpstreamTest {
  bool OK = false;
  int Status = 0;
  int64_t LatencyMs = 0;
  std::vector<std::string> Models;
  std::string Error;
};

struct MessageTest {
  bool OK = false;
  std::string Reply;
  std::string Model;
  int64_t LatencyMs = 0;
  int64_t CompletionTokens = 0;
  double Tps = 0;
  std::string Error;
  bool ViaProxy = false;
};

json::Value toJSON(const UpstreamTest& t);
json::Value toJSON(const MessageTest& t);

// A bound method's answer: its JSON result, or the error text that rejects the call.
struct CallResult {
  json::Value value;
  std::string error;
  bool failed = false;

  static CallResult ok(json::Value v) { return {std::move(v), {}, false}; }
  static CallResult fail(std::string e) { return {json::Value(), std::move(e), true}; }
};

// What the window offers the methods; empty in the headless program except quit.
struct ShellHooks {
  std::function<void()> quit;
  std::function<void(bool)> setAlwaysOnTop;
};

inline constexpr const char* kTestPrompt = "Reply with exactly: pong";

class ProxyApp {
 public:
  ProxyApp(srv::Server& server, Desktop& desktop);
  ~ProxyApp();
  ProxyApp(const ProxyApp&) = delete;
  ProxyApp& operator=(const ProxyApp&) = delete;

  // Set once before the page can call; read afterwards.
  void setHooks(ShellHooks hooks) { hooks_ = std::move(hooks); }

  // One method the page calls: its name, the kinds of its arguments in order,
  // and the work, which runs only on arguments of those kinds.
  struct Method {
    std::string_view name;
    std::vector<json::Kind> args;
    CallResult (*run)(ProxyApp& app, const json::Array& args);
  };
  // Every method call() accepts; the one list it dispatches on.
  static const std::vector<Method>& methodTable();

  // Calls a method by name with its arguments as a JSON array. Wrong counts or
  // kinds answer an error, never a crash. Thread-safe; may block for the
  // methods' network time limits.
  CallResult call(std::string_view method, const json::Value& args);

  Config GetConfig();
  std::string SaveConfig(const Config& c);
  std::string StartServer();
  void StopServer();
  void QuitApp();
  UpstreamTest TestUpstream(std::string_view url);
  MessageTest SendTestMessage(const std::string& name, std::string_view url, bool viaProxy);
  // Where this machine reaches its own listener.
  std::string proxyLoopbackAddr();

 private:
  struct Net;
  srv::Server& server_;
  Desktop& desktop_;
  ShellHooks hooks_;
  std::unique_ptr<Net> net_;
};

// The rewrite of a listen error caused by a taken port; other errors unchanged.
std::string takenPortMessage(const std::string& startError, int64_t port);
// The address with surrounding white space and every trailing "/" removed.
std::string trimURL(std::string_view url);
// Chat paths in the order to try for a destination address.
std::vector<std::string> chatPaths(std::string_view trimmedURL);
// Loopback form of a listen address: 0.0.0.0, :: and an empty host become 127.0.0.1.
std::string loopbackAddr(const std::string& addr);
// The validation SaveConfig runs before writing anything; empty when fine.
std::string validateForSave(const Config& c);

}  // namespace kevo::gui
