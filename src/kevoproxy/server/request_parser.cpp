#include "kevoproxy/server/request_parser.h"

#include <stdexcept>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace kevo::srv {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A token of the HTTP grammar (letters, digits and !#$%&'*+-.^_`|~).
bool isToken(std::string_view s) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return !s.empty();
}

// A name that servers which map "_" to "-" read as one of the framing fields.
bool framingLookalike(std::string_view name) {
  if (name.find('_') == std::string_view::npos) return false;
  std::string dashed(name);
  for (char& c : dashed)
    if (c == '_') c = '-';
  return beast::iequals(dashed, "transfer-encoding") || beast::iequals(dashed, "content-length");
}

// Whether the value was continued on a following line (obs-fold). Beast joins
// a folded value in a buffer of its own, or, when the first line held no value,
// points past the line end; an unfolded value starts on the name's line right
// after ":" and blanks. The scan stays on that line: it stops at the first
// other byte, at the latest the line's CR.
bool folded(beast::string_view name, beast::string_view value) {
  const char* p = name.data() + name.size();
  while (p != value.data()) {
    if (*p != ':' && *p != ' ' && *p != '\t') return true;
    ++p;
  }
  return false;
}

}  // namespace

void RequestParser::refuse(boost::system::error_code& ec) {
  refusal_ = 400;
  ec = http::error::bad_field;
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameString,
                                  beast::string_view value, boost::system::error_code& ec) {
  if (++fields_ > kMaxFields) {
    refusal_ = 431;
    ec = http::error::header_limit;
    return;
  }
  if (name == http::field::host && ++hosts_ > 1) {
    // Two Host fields leave the target ambiguous: which one routes?
    refuse(ec);
    return;
  }
  // Each of these can make the next hop see another body length than ours.
  if (folded(nameString, value) || framingLookalike(nameString)) {
    refuse(ec);
    return;
  }
  if (name == http::field::content_length &&
      (++contentLengths_ > 1 || value.find(',') != beast::string_view::npos)) {
    refuse(ec);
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
  // whose last coding is not chunked (or a list that does not parse) has no
  // knowable length at all.
  bool any = false, chunkedLast = false, others = false, broken = false;
  int chunkedCount = 0;
  for (const auto& f : get()) {
    if (f.name() != http::field::transfer_encoding) continue;
    any = true;
    bool emptyField = true;
    for (std::string_view rest = f.value(); !rest.empty();) {
      const size_t comma = rest.find(',');
      std::string_view coding = trimBlanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (coding.empty()) continue;  // lists may hold empty elements
      emptyField = false;
      if (!isToken(coding)) broken = true;
      chunkedLast = beast::iequals(coding, "chunked");
      if (chunkedLast)
        ++chunkedCount;
      else
        others = true;
    }
    if (emptyField) chunkedLast = false;
  }
  if (!any) return;
  if (broken || !chunkedLast || chunkedCount > 1) {
    refusal_ = 400;
    ec = http::error::bad_transfer_encoding;
  } else if (others) {
    refusal_ = 501;
    ec = http::error::bad_transfer_encoding;
  }
}

}  // namespace kevo::srv
