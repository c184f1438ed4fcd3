#include "kevoproxy/util/counters.h"

namespace kevo {

Counters& counters() {
  static Counters c;
  return c;
}

}  // namespace kevo
