#pragma once
// The control panel page (frontend/dist/index.html), embedded at build time.

#include <string_view>

namespace kevo::gui {

std::string_view indexHtml();

}  // namespace kevo::gui
