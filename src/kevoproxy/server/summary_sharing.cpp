#include "kevoproxy/server/summary_sharing.h"

#include "kevoproxy/compress/driver.h"
#include "kevoproxy/share/shared_store.h"

namespace kevo::srv {
namespace {

// The summary driver's view of the shared store; a failure is counted and the
// session goes on with the instance's own state.
class StoreSessions : public compress::SharedSessions {
 public:
  explicit StoreSessions(share::SharedSessionStore& store) : store_(store) {}

  boost::asio::awaitable<std::optional<std::optional<std::string>>> load(
      const std::string& key) override {
    auto got = co_await store_.load(key);
    if (!got) share::noteFallback("a summary session");
    co_return got;
  }
  void save(const std::string& key, std::string state) override {
    store_.save(key, std::move(state), [](bool failed) {
      if (failed) share::noteFallback("a summary session's write");
    });
  }
  boost::asio::awaitable<void> saveWaiting(const std::string& key, std::string state) override {
    // The result is taken apart from the test: GCC 12 miscompiles a co_await
    // inside an if's condition at the end of a coroutine.
    const bool kept = co_await store_.saveWaiting(key, std::move(state));
    if (!kept) share::noteFallback("a summary session's write");
    co_return;
  }
  boost::asio::awaitable<std::optional<bool>> lock(const std::string& key,
                                                   std::chrono::milliseconds lease) override {
    auto taken = co_await store_.lock(key, lease);
    if (!taken) share::noteFallback("a summary lock");
    co_return taken;
  }
  void unlock(const std::string& key) override { store_.unlock(key); }

 private:
  share::SharedSessionStore& store_;
};

}  // namespace

void shareSummarySessions() {
  share::SharedSessionStore* store = share::sharedSessions();
  if (!store) return;
  // Lives as long as the process: requests may use it to the end.
  compress::driverDeps().shared = new StoreSessions(*store);
}

}  // namespace kevo::srv
