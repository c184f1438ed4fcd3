#pragma once
// The listener's request parser: Beast's, plus the header checks a proxy must
// make before it forwards anything. Internal to the server layer (includes
// Beast).
//
// Refused headers end the parse with an error and say which reply is due:
// 431 for a field value Beast cannot hold (64 KiB and more) or more than
// kMaxFields fields; 400 for a second Host field, for framing that two
// programs could read two ways (a folded header line, a second Content-Length
// even with the same value, a name such as Transfer_Encoding that some servers
// take for the real one) or a framing the proxy cannot pass on faithfully (a
// Transfer-Encoding whose last coding is not chunked); 501 for codings other
// than chunked before it. Nothing here throws.

#include <cstddef>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace kevo::srv {

namespace beast = boost::beast;
namespace http = beast::http;

class RequestParser : public http::request_parser<http::buffer_body> {
 public:
  static constexpr size_t kMaxFields = 1000;

  // The status the HTTP layer answers a refused header with; 0 when the parse
  // failed for another reason (or did not fail).
  int refusal() const { return refusal_; }

 private:
  int refusal_ = 0;
  size_t fields_ = 0;
  int hosts_ = 0;
  int contentLengths_ = 0;

  // Ends the parse with a 400.
  void refuse(boost::system::error_code& ec);

  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
};

}  // namespace kevo::srv
