#include "gui/shell_gtk.h"
namespace kevo::gui {
bool desktopAvailable() {
  return false;
}
int runDesktop(int, char**, DesktopRun) {
  return 0;
}
}  // namespace kevo::gui
