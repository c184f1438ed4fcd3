#pragma once

#include <cstdint>

namespace kevo::testsupport {

// A loopback port with nothing listening on it: free a moment ago, so an
// upstream there refuses connections and a listener can take it.
uint16_t freePort();

}  // namespace kevo::testsupport
