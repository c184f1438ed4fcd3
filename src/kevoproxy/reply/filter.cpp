#include "kevoproxy/reply/filter.h"

#include <algorithm>

namespace kevo::reply {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string_view ReplyHead::get(std::string_view name) const {
  for (const auto& f : fields)
    if (sameName(f.name, name)) return f.value;
  return {};
}

void ReplyHead::erase(std::string_view name) {
  std::erase_if(fields, [&](const HeaderField& f) { return sameName(f.name, name); });
}

void ReplyHead::set(std::string name, std::string value) {
  erase(name);
  fields.push_back({std::move(name), std::move(value)});
}

}  // namespace kevo::reply
