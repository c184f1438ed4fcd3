// libFuzzer target: the listener's request reader (header, then body) over
// arbitrary bytes, fed in two pieces as a socket might deliver them, and
// request after request as on a kept-alive connection.
//
// Nothing may throw (a throw inside a read ends the I/O thread), and a header
// the reader accepts must be one the proxy can forward faithfully: at most
// kMaxFields fields, one Host, at most one Content-Length, no name that reads
// as Transfer-Encoding or Content-Length with "_" for "-", and no
// Transfer-Encoding other than "chunked" alone. A refused header names 400,
// 431 or 501.
//
// Inputs are short, but the faults worth finding need long headers: the bytes
// FF FE k repeat the byte before them k * 1024 times (a 64 KiB header value is
// "X-Big: a" FF FE 40).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "kevoproxy/server/request_parser.h"

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "http_request_fuzz: %s\n", what);
    abort();
  }
}

// Feeds in[pos..] to p as the connection's reads would, up to `cut` bytes
// available at first and the rest later. Returns the bytes consumed, or npos
// when the parse failed.
size_t feed(kevo::srv::RequestParser& p, std::string_view in, size_t cut, bool header,
            error_code& ec) {
  size_t used = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    size_t avail = std::min(in.size(), std::max(cut, used));
    if (used >= avail && avail == in.size()) return used;  // needs more than there is
    if (used >= avail) avail = in.size();
    std::string_view chunk = in.substr(used, avail - used);
    size_t n = p.put(boost::asio::buffer(chunk.data(), chunk.size()), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      if (avail == in.size()) return used;
      cut = in.size();
      continue;
    }
    if (ec == http::error::need_buffer) {
      ec = {};
      return used;
    }
    if (ec) return std::string_view::npos;
    if (header ? p.is_header_done() : p.is_done()) return used;
    if (n == 0 && avail == in.size()) return used;
  }
  return used;
}

std::string expand(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i + 2 < in.size() && in[i] == '\xFF' && in[i + 1] == '\xFE' && !out.empty() &&
        out.size() < (2u << 20)) {
      out.append(size_t(uint8_t(in[i + 2])) * 1024, out.back());
      i += 2;
      continue;
    }
    out += in[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = expand({reinterpret_cast<const char*>(data), size});
  std::string_view in = bytes;
  const size_t cut = in.empty() ? 0 : uint8_t(in[0]) * in.size() / 255;
  for (int requests = 0; requests < 16 && !in.empty(); ++requests) {
    kevo::srv::RequestParser p;
    p.header_limit(1 << 20);
    p.body_limit(boost::none);
    error_code ec;
    size_t used = feed(p, in, cut, true, ec);
    if (used == std::string_view::npos) {
      check(p.refusal() == 0 || p.refusal() == 400 || p.refusal() == 431 || p.refusal() == 501,
            "refusal is 400, 431 or 501");
      return 0;
    }
    if (!p.is_header_done()) return 0;
    check(p.refusal() == 0, "an accepted header names no refusal");
    const auto& h = p.get();
    size_t fields = 0, hosts = 0, lengths = 0;
    std::string te;
    for (const auto& f : h) {
      ++fields;
      if (f.name() == http::field::host) ++hosts;
      if (f.name() == http::field::content_length) ++lengths;
      std::string dashed(f.name_string());
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      check(dashed == f.name_string() || (!boost::beast::iequals(dashed, "transfer-encoding") &&
                                          !boost::beast::iequals(dashed, "content-length")),
            "no framing name with an underscore");
      if (f.name() == http::field::transfer_encoding) te.append(f.value()).append(",");
    }
    check(fields <= kevo::srv::RequestParser::kMaxFields, "at most kMaxFields fields");
    check(hosts <= 1, "at most one Host");
    check(lengths <= 1, "at most one Content-Length");
    if (!te.empty()) {
      // The codings, blanks and empty list elements aside, must be "chunked" alone.
      std::string codings;
      for (std::string_view rest = te; !rest.empty();) {
        const size_t comma = rest.find(',');
        std::string_view c = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
        while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
        if (!c.empty()) codings.append(c).append(";");
      }
      check(boost::beast::iequals(codings, "chunked;"), "Transfer-Encoding is chunked alone");
      check(p.chunked(), "a chunked header makes a chunked body");
    }
    in.remove_prefix(used);

    // The body, into a growing buffer as the connection reads it.
    std::string body;
    while (!p.is_done()) {
      const size_t old = body.size();
      const size_t want = 4096;
      body.resize(old + want);
      p.get().body().data = body.data() + old;
      p.get().body().size = want;
      size_t n = feed(p, in, in.size(), false, ec);
      body.resize(old + want - p.get().body().size);
      if (n == std::string_view::npos) return 0;
      in.remove_prefix(n);
      if (n == 0 && body.size() == old) return 0;  // waits for bytes that never come
    }
    if (auto len = p.content_length()) check(body.size() == *len, "body has its declared length");
  }
  return 0;
}
