#pragma once
// Writing the JSON tree.
//
// Compact form: no blanks, members in key order (the tree keeps them sorted),
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029,
// other control characters as \n \r \t \b \f or \u00xx (lower-case hex).
// The indented configuration file is written by encodeConfig (config/config.h),
// which keeps the file's own key order; it uses writeString for its texts.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kevoproxy/json/value.h"

namespace kevo::json {

std::string writeCompact(const Value& v);
void writeCompact(const Value& v, std::string& out);  // appends
// The same for a value of about sizeHint bytes (the body it was read from): a large
// one is written straight into out, which then holds little more than its size.
void writeCompact(const Value& v, std::string& out, size_t sizeHint);
// writeCompact(v) handed to `piece` a part at a time, each about pieceBytes long
// (a string longer than that is cut between characters): the parts joined are
// writeCompact(v). For hashing a value without holding its whole text.
void writeCompactPieces(const Value& v, size_t pieceBytes,
                        const std::function<void(std::string_view)>& piece);
// Length of writeCompact(v) without building it.
size_t compactSize(const Value& v);
// Length of one string literal of s in the compact form (quotes and escapes included).
size_t compactStringSize(std::string_view s);
// Gives compactStringSize(s) by other means (a memo of long texts, say).
using StringSizer = size_t (*)(std::string_view s);
// compactSize asks the sizer only for strings at least this long.
inline constexpr size_t kSizerMinBytes = 1024;
// As compactSize(v), with the sizes of long strings from `sizer`.
size_t compactSize(const Value& v, StringSizer sizer);
// One JSON string literal, with the compact escapes, appended to out.
void writeString(std::string_view s, std::string& out);
std::string quoteString(std::string_view s);

}  // namespace kevo::json
