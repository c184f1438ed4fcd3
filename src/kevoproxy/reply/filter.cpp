/*
 * Looks up and edits reply header fields by name; setting one first removes every field of that
 * name, so the new value moves to the end of the list.
 */
#include "kevoproxy/reply/filter.h"

#include <algorithm>
#include "kevoproxy/util/ascii.h"

namespace kevo::reply {
namespace {}  // namespace

std::string_view ReplyHead::get(std::string_view name) const {
  for (const auto& f : fields)
    if (ascii::equalsNoCase(f.name, name)) return f.value;
  return {};
}

void ReplyHead::erase(std::string_view name) {
  std::erase_if(fields, [&](const HeaderField& f) { return ascii::equalsNoCase(f.name, name); });
}

void ReplyHead::set(std::string name, std::string value) {
  erase(name);
  fields.push_back({std::move(name), std::move(value)});
}

}  // namespace kevo::reply
