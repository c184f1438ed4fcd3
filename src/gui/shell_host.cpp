/*
 * Forwards the window module's requests to the proxy server, the page's service object and its
 * bridge, and turns page traffic into script. A call arrives as JSON text, is run by the bridge
 * and comes back as a resolve expression with the same id; an emitted event reaches the subscribed
 * sink as an event expression. The server, app and page are held by reference, so they must
 * outlive the object.
 */
#include "gui/shell_host.h"

#include "gui/page.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/server/server.h"
#include "kevoproxy/util/log.h"

namespace kevo::gui {

std::string pageCallScript(PageBridge& page, std::string_view message) {
  auto doc = json::parse(message);
  if (!doc || !doc->isObject()) return {};
  const json::Value* id = doc->find("id");
  const json::Value* method = doc->find("method");
  const json::Value* args = doc->find("args");
  if (!id || !id->isNumber() || !method || !method->isString()) return {};
  const std::string argsJson = args ? json::writeCompact(*args) : "[]";
  // With id 7 and no args the method gets "[]"; success yields resolve(7,true,result), failure
  // resolve(7,false,"error text").
  const PageBridge::Answer a = page.call(method->str(), argsJson);
  // Compact JSON is valid script (U+2028 and U+2029 come escaped).
  return "window.__kevo && window.__kevo.resolve(" + id->numberText() + "," +
         (a.ok ? "true," + a.json : "false," + json::quoteString(a.error)) + ")";
}

std::string pageEventScript(const std::string& event, const std::string& dataJson) {
  // askConfirmExit passes no data, so the page receives event("confirm-exit",null); an empty
  // argument would be a syntax error.
  return "window.__kevo && window.__kevo.event(" + json::quoteString(event) + "," +
         (dataJson.empty() ? "null" : dataJson) + ")";
}

void ProgramShell::log(const std::string& line) {
  log::line(line);
}

std::string_view ProgramShell::pageHtml() {
  return indexHtml();
}

std::string ProgramShell::answerPageCall(const std::string& message) {
  return pageCallScript(p_.page, message);
}

void ProgramShell::subscribePageEvents(std::function<void(const std::string&)> sink) {
  p_.page.subscribe([sink = std::move(sink)](const std::string& event, const std::string& data) {
    sink(pageEventScript(event, data));
  });
}

void ProgramShell::askConfirmExit() {
  p_.page.emit("confirm-exit", "");
}

void ProgramShell::setWindowHooks(std::function<void()> quit,
                                  std::function<void(bool)> setAlwaysOnTop) {
  p_.app.setHooks({.quit = std::move(quit), .setAlwaysOnTop = std::move(setAlwaysOnTop)});
}

bool ProgramShell::proxyRunning() {
  return p_.server.Running();
}

std::string ProgramShell::proxyAddr() {
  return p_.server.Addr();
}

void ProgramShell::startProxy() {
  p_.startProxy();
}

void ProgramShell::toggleProxy() {
  if (p_.server.Running()) {
    p_.server.Stop();
  } else if (auto err = p_.server.Start(); !err.empty()) {
    log::line("proxy failed to start: " + err);
  }
}

void ProgramShell::stopProxy() {
  p_.server.Stop();
}

void ProgramShell::startTicker(std::function<void(bool, const std::string&)> tick) {
  // The task may outlive this object; the server and the page outlive the task.
  p_.startTicker([&server = p_.server, &page = p_.page, tick = std::move(tick)] {
    // One snapshot feeds both the page and the tray, so the two cannot disagree within a tick.
    const Stats s = server.Snapshot();
    page.emit("stats", toJSON(s));
    tick(s.Running, s.Addr);
  });
}

}  // namespace kevo::gui
