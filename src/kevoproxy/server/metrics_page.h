#pragma once
// "/metrics": the proxy's counters, gauges and histograms in the Prometheus text
// exposition format. Internal to the server layer (includes Beast).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "kevoproxy/server/http_conn.h"

namespace kevo::srv {

// The whole exposition, read from the counters, the request metrics and the
// process now. Each value is read on its own: not a consistent cut.
std::string metricsText();

// Answers "/metrics". With the access token set, the request must present it
// like any proxied request (else 401, logged like the proxy's refusals).
asio::awaitable<bool> serveMetrics(Conn& c, RequestParser& p);

}  // namespace kevo::srv
