#pragma once
// Where the top-level members of a JSON object and the elements of one of its
// lists lie in the text, found without building a tree: strings and escapes are
// skipped, brackets counted. The scan checks only what it needs to cut the text
// at the right places; whatever it hands on is parsed or matched before use.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kevo::json {

struct Span {
  size_t begin = 0;
  size_t end = 0;  // one past the last byte
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

struct ListSpans {
  size_t open = 0;             // the list's '['
  size_t close = 0;            // its ']'
  std::vector<Span> elements;  // each element's text, blanks around it left out
  // The value of each other member asked for (the last one of a repeated key, as the
  // parser keeps it); empty when absent.
  std::vector<Span> members;
};

// The elements of the list held by member `list` of the object `text`, and the
// values of the members named in `others`. None when the text is no object, the
// member is absent, repeated or not a list, a key holds an escape (its name would
// need decoding), or the scan meets something it cannot step over.
std::optional<ListSpans> findListSpans(std::string_view text, std::string_view list,
                                       const std::vector<std::string_view>& others = {});

}  // namespace kevo::json
