#pragma once
// Internals shared by the json .cpp files; not for other layers.

#include <cstddef>

#include "kevoproxy/json/value.h"

namespace kevo::json::detail {

// Sorts members [first, first + n) by key (stable), keeps the last of equal keys and
// moves the result to the end of `out`. The source range is left moved-from.
void normalizeMembers(Member* first, size_t n, Object& out);

}  // namespace kevo::json::detail
