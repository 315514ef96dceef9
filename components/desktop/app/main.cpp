// vpntolvek-desktop: the tray app. The test build adds its hooks.
#include "gtk_shell/desktop_main.hpp"

#ifdef VT_DESKTOP_TEST_HOOKS
namespace vpntolvek::desktop_test {
gtk_shell::DesktopExtras test_extras();
}
#endif

int main(int argc, char** argv) {
#ifdef VT_DESKTOP_TEST_HOOKS
  return vpntolvek::gtk_shell::desktop_main(argc, argv, vpntolvek::desktop_test::test_extras());
#else
  return vpntolvek::gtk_shell::desktop_main(argc, argv);
#endif
}
