// The XEmbed tray icon. GtkStatusIcon is deprecated in GTK 3 but is the one
// toolkit object that embeds into an XEmbed tray; it stays in this file.
// Our headers first: Xlib's macros (Bool, None, ...) must not reach them.
#include "gtk_shell/tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace vpntolvek::gtk_shell {

namespace {

flyout::TrayRect window_rect(GdkWindow* window) {
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  const int s = std::max(gdk_window_get_scale_factor(window), 1);
  return {x * s, y * s, static_cast<std::uint32_t>(gdk_window_get_width(window) * s),
          static_cast<std::uint32_t>(gdk_window_get_height(window) * s)};
}

class StatusIcon final : public Tray {
 public:
  explicit StatusIcon(const TrayCallbacks& callbacks) : callbacks_(callbacks) {
    GdkPixbuf* pixbuf = app_icon_pixbuf(24);
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    if (pixbuf) g_object_unref(pixbuf);
    gtk_status_icon_set_tooltip_text(icon_, "VPN Tolvek");
    gtk_status_icon_set_title(icon_, "VPN Tolvek");
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&StatusIcon::on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&StatusIcon::on_button), this);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    add_item("Abrir", "open");
    add_item("Fechar aplicativo", "exit");
    gtk_widget_show_all(menu_);
  }
  ~StatusIcon() override {
    keep_window(nullptr);
    g_object_unref(icon_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  std::optional<flyout::TrayRect> rect() override {
    // Right after embedding the icon's own geometry reads 1×1; its window
    // tells the truth while it lives. A tray host that went away took the
    // window with it (the icon embeds anew in the next host, in a new one).
    if (window_ && gdk_window_is_destroyed(window_)) keep_window(nullptr);
    if (window_) return window_rect(window_);
    GdkRectangle area;
    if (gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr) && area.width > 1 && area.height > 1) {
      return flyout::TrayRect{area.x, area.y, static_cast<std::uint32_t>(area.width),
                              static_cast<std::uint32_t>(area.height)};
    }
    return std::nullopt;
  }
  TrayKind kind() const override { return TrayKind::XEmbed; }

 private:
  void add_item(const char* text, const char* id) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    g_object_set_data(G_OBJECT(item), "vt-item-id", const_cast<char*>(id));
    g_signal_connect(item, "activate", G_CALLBACK(&StatusIcon::on_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vt-item-id"));
    if (self->callbacks_.menu && id) self->callbacks_.menu(id);
  }
  // The window of the last click, held by a reference of our own: the
  // toolkit destroys it with the tray host, whenever that goes.
  void keep_window(GdkWindow* window) {
    if (window == window_) return;
    if (window) g_object_ref(window);
    if (window_) g_object_unref(window_);
    window_ = window;
  }
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    if (event->window) self->keep_window(event->window);
    if (event->button == 3) {
      // The menu opens on the release, at the pointer; the press does nothing.
      if (event->type == GDK_BUTTON_RELEASE) {
        gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(event));
      }
      return TRUE;
    }
    flyout::TrayClick click;
    click.button = event->button == 1 ? flyout::TrayButton::Left : flyout::TrayButton::Middle;
    switch (event->type) {
      case GDK_BUTTON_PRESS: click.kind = flyout::TrayClickKind::Press; break;
      case GDK_BUTTON_RELEASE: click.kind = flyout::TrayClickKind::Release; break;
      case GDK_2BUTTON_PRESS:
      case GDK_3BUTTON_PRESS: click.kind = flyout::TrayClickKind::DoublePress; break;
      default: click.kind = flyout::TrayClickKind::Other; break;
    }
    if (event->window) click.icon_rect = window_rect(event->window);
    click.event_time = event->time;
    if (self->callbacks_.click) self->callbacks_.click(click);
    return TRUE;
  }

  TrayCallbacks callbacks_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GdkWindow* window_ = nullptr;
};

// The screen's XEmbed tray selection, which a tray manager owns while it runs.
GdkAtom tray_selection(Display* x) {
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return gdk_atom_intern(name.c_str(), FALSE);
}

// Sees the selection change hands through the toolkit's own selection
// notifications (XFixes): no filter on the root window and no change to any
// window's event mask, so every other event reaches its usual handler.
class TrayManagerWatch final : public SystemTrayWatch {
 public:
  TrayManagerWatch(GtkClipboard* selection, std::function<void()> appeared)
      : selection_(selection), appeared_(std::move(appeared)) {
    handler_ = g_signal_connect(selection_, "owner-change", G_CALLBACK(&TrayManagerWatch::on_owner_change), this);
  }
  ~TrayManagerWatch() override { g_signal_handler_disconnect(selection_, handler_); }
  TrayManagerWatch(const TrayManagerWatch&) = delete;
  TrayManagerWatch& operator=(const TrayManagerWatch&) = delete;

 private:
  static void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
    auto* self = static_cast<TrayManagerWatch*>(data);
    // The change may also be a manager that went away.
    if (system_tray_present() && self->appeared_) self->appeared_();
  }

  GtkClipboard* selection_;  // the display's, for as long as it lives
  std::function<void()> appeared_;
  gulong handler_ = 0;
};

}  // namespace

std::unique_ptr<SystemTrayWatch> watch_system_tray(std::function<void()> appeared) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display) || !gdk_display_supports_selection_notification(display)) return nullptr;
  GtkClipboard* selection = gtk_clipboard_get_for_display(display, tray_selection(GDK_DISPLAY_XDISPLAY(display)));
  return std::make_unique<TrayManagerWatch>(selection, std::move(appeared));
}

bool system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, gdk_x11_atom_to_xatom_for_display(display, tray_selection(x))) != None;
}

std::unique_ptr<Tray> start_status_icon(const TrayCallbacks& callbacks) { return std::make_unique<StatusIcon>(callbacks); }

}  // namespace vpntolvek::gtk_shell

G_GNUC_END_IGNORE_DEPRECATIONS
