#pragma once
// The notification-area icon: our own StatusNotifierItem over D-Bus (menu
// exported with libdbusmenu) when a StatusNotifierWatcher runs, else an
// XEmbed status icon when a system tray owns its selection, else none: the
// app runs on and takes whichever host appears first, a watcher (the item
// registers) or an XEmbed tray (the icon embeds). Menu items: "open"
// ("Abrir"), "exit" ("Fechar aplicativo").
//
//   auto tray = Tray::start(TrayCallbacks{...});
//   tray->rect();   // the icon's rectangle, physical pixels, when known

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "flyout/desktop_shell.hpp"

struct _GdkPixbuf;

namespace vpntolvek::gtk_shell {

struct TrayCallbacks {
  std::function<void(const flyout::TrayClick&)> click;                        // XEmbed press and release
  std::function<void(std::int32_t, std::int32_t, std::uint32_t)> activate;   // StatusNotifierItem Activate
  std::function<void(std::string_view)> menu;                                // "open", "exit"
  std::function<void(std::string_view)> log;                                 // the desktop log
};

enum class TrayKind { StatusNotifier, XEmbed, None };

class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::optional<flyout::TrayRect> rect() = 0;
  virtual TrayKind kind() const = 0;

  // Needs a running GTK (after gtk_init) and the session bus for the first kind.
  static std::unique_ptr<Tray> start(TrayCallbacks callbacks);
};

// The XEmbed icon (status_icon.cpp), when a tray owns the selection.
std::unique_ptr<Tray> start_status_icon(const TrayCallbacks& callbacks);
bool system_tray_present();

// Runs `appeared` on the event loop each time an XEmbed tray manager takes
// the screen's tray selection, for as long as the watch lives. None without
// an X display whose server reports selection owner changes.
class SystemTrayWatch {
 public:
  virtual ~SystemTrayWatch() = default;
};
std::unique_ptr<SystemTrayWatch> watch_system_tray(std::function<void()> appeared);

// The app's icon, drawn by the project (an SVG), at `size` pixels.
::_GdkPixbuf* app_icon_pixbuf(int size);

}  // namespace vpntolvek::gtk_shell
