#pragma once
// The program's side of the desktop window module: ShellHost over the proxy,
// the page's service object and its bridge.

#include <functional>
#include <string>
#include <string_view>

#include "gui/app.h"
#include "gui/shell_module.h"
#include "gui/web_bridge.h"

namespace kevo::gui {

class ProgramShell final : public ShellHost {
 public:
  struct Parts {
    Server& server;
    ProxyApp& app;
    PageBridge& page;
    std::function<void()> startProxy;
    // Starts the program's statistics task with the shell's work for each tick.
    std::function<void(std::function<void()>)> startTicker;
  };
  explicit ProgramShell(Parts parts) : p_(std::move(parts)) {}

  void log(const std::string& line) override;
  std::string_view pageHtml() override;
  std::string answerPageCall(const std::string& message) override;
  void subscribePageEvents(std::function<void(const std::string&)> sink) override;
  void askConfirmExit() override;
  void setWindowHooks(std::function<void()> quit,
                      std::function<void(bool)> setAlwaysOnTop) override;
  bool proxyRunning() override;
  std::string proxyAddr() override;
  void startProxy() override;
  void toggleProxy() override;
  void stopProxy() override;
  void startTicker(std::function<void(bool, const std::string&)> tick) override;

 private:
  Parts p_;
};

// The script that hands the answer to a page call
// ({"id":N,"method":"Name","args":[...]}) to the page; empty for a malformed call.
std::string pageCallScript(PageBridge& page, std::string_view message);
// The script that delivers an event to the page (empty data: null).
std::string pageEventScript(const std::string& event, const std::string& dataJson);

}  // namespace kevo::gui
