/*
 * Holds the process's one set of request metrics, built on first use.
 */
#include "kevoproxy/util/request_metrics.h"

namespace kevo {

RequestMetrics& requestMetrics() {
  static RequestMetrics m;
  return m;
}

}  // namespace kevo
