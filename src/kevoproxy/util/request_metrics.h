#pragma once
// The process's request timings and per-upstream request metrics, for /metrics.

#include <array>

#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/histogram.h"
#include "kevoproxy/util/upstream_metrics.h"

namespace kevo {

struct RequestMetrics {
  UpstreamMetricsTable upstreams;
  // The proxy's own added time: from the request's header read to the request
  // going upstream, and from the upstream's bytes arriving to their client write.
  Histogram beforeUpstream;
  Histogram beforeClient;
  // The request rewrite stage, by format (chat completions, Anthropic, Responses).
  std::array<Histogram, kTokenFormats> rewrite;
};

RequestMetrics& requestMetrics();

}  // namespace kevo
