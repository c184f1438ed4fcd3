#pragma once
// The reverse proxy: sends a rewritten request upstream and relays the reply to
// the client through the reply filters, chunk by chunk as it arrives.
// Internal to the server layer (includes Beast).
//
// Hop-by-hop headers are dropped both ways, the client's address is appended
// to X-Forwarded-For, the upstream call is cancelled when the client leaves,
// and a failure before the reply started becomes the 502 JSON reply.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "kevoproxy/net/http_client.h"
#include "kevoproxy/reply/chain.h"
#include "kevoproxy/reply/filter.h"
#include "kevoproxy/server/http_conn.h"
#include "kevoproxy/util/upstream_metrics.h"

namespace kevo::srv {

// The client's request headers as they go upstream: hop-by-hop fields (the
// fixed ones and those Connection lists) removed, the client's address
// appended to X-Forwarded-For.
http::fields forwardedFields(const http::fields& in, std::string_view peerIP);

struct Forward {
  net::Request req;              // already rewritten for the upstream
  std::string upstreamName;      // for the error handler
  reply::ReplyHead extra;        // our X-KEVO-* reply headers, sent with the upstream's
  ClientBody* upload = nullptr;  // set when the body goes upstream as it arrives
  // Where the relay records its timings and the upstream's failures; the time
  // the request was ready to go upstream (its stages done).
  UpstreamMetrics* metrics = nullptr;
  std::chrono::steady_clock::time_point ready{};
};

// Relays one exchange. Returns whether the client connection may serve another
// request (false after a cut reply, an abort or a client that asked to close).
asio::awaitable<bool> relay(std::shared_ptr<Conn> c, const RequestParser& clientReq, Forward fwd,
                            reply::ReplyChain& chain);

}  // namespace kevo::srv
