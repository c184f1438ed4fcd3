#include "kevoproxy/config/live.h"
#include "kevoproxy/net/http_client.h"

namespace kevo::net {

// Read per exchange, so a change of the flag applies to the next call while
// connections already pooled under the other mode stay in the pool.
bool tlsSwitch() {
  return !kevo::insecureTLS();
}

}  // namespace kevo::net
