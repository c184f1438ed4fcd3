#include "kevoproxy/server/request_parser.h"

#include <stdexcept>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace kevo::srv {

void RequestParser::on_field_impl(http::field name, beast::string_view nameString,
                                  beast::string_view value, boost::system::error_code& ec) {
  if (++fields_ > kMaxFields) {
    refusal_ = 431;
    ec = http::error::header_limit;
    return;
  }
  if (name == http::field::host && ++hosts_ > 1) {
    // Two Host fields leave the target ambiguous: which one routes?
    refusal_ = 400;
    ec = http::error::bad_field;
    return;
  }
  try {
    get().insert(name, nameString, value);
  } catch (const std::length_error&) {
    // Beast stores field sizes in 16 bits; a longer value would throw out of
    // the read and out of the I/O thread.
    refusal_ = 431;
    ec = http::error::header_limit;
  }
}

void RequestParser::on_header_impl(boost::system::error_code& ec) {
  ec = {};
  // Only "chunked" alone is forwarded: the body is sent upstream decoded, so
  // any other coding would reach the upstream without its framing, and one
  // whose last coding is not chunked has no knowable length at all.
  bool any = false, chunkedLast = false, others = false;
  int chunkedCount = 0;
  for (const auto& f : get()) {
    if (f.name() != http::field::transfer_encoding) continue;
    any = true;
    http::token_list codings{f.value()};
    bool emptyField = true;
    for (auto coding : codings) {
      emptyField = false;
      chunkedLast = beast::iequals(coding, "chunked");
      if (chunkedLast)
        ++chunkedCount;
      else
        others = true;
    }
    if (emptyField) chunkedLast = false, others = true;
  }
  if (!any) return;
  if (!chunkedLast || chunkedCount > 1) {
    refusal_ = 400;
    ec = http::error::bad_transfer_encoding;
  } else if (others) {
    refusal_ = 501;
    ec = http::error::bad_transfer_encoding;
  }
}

}  // namespace kevo::srv
