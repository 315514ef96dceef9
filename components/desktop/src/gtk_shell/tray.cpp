/*
 * Puts the application's icon in the notification area, and chooses at start which kind of host to
 * serve. With a watcher on the session bus, the icon is a D-Bus object plus an exported menu, and
 * the host's calls come back through static GLib callbacks that forward to TrayCallbacks. With an
 * XEmbed tray, the work goes to the status icon. With neither, a waiting object holds an
 * unregistered item and a selection watch together, and drops the item if the XEmbed tray comes
 * first. The objects keep plain, unlocked state that GLib callbacks change, so they belong on the
 * thread that runs the GTK loop.
 */
#include "gtk_shell/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace vpntolvek::gtk_shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// Parsed once per item to describe the D-Bus object. A property or method added here also needs a
// branch in on_property or on_method, since those match by name.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewIcon"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// The icon as the item protocol carries it: ARGB32, network byte order.
GVariant* icon_pixmaps() {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // Three sizes go into one array so that the host can pick the closest. A size that cannot be
  // drawn is left out, so the array may be shorter or even empty and still has the right type.
  for (int size : {22, 32, 48}) {
    GdkPixbuf* pixbuf = app_icon_pixbuf(size);
    if (!pixbuf) continue;
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    std::string argb;
    // Four bytes a pixel: a 22 by 22 image takes 22 * 22 * 4 = 1936 bytes.
    argb.reserve(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Rows may be padded, so the row offset comes from the stride and not from w * channels.
        const guchar* p = pixels + y * stride + x * channels;
        // GdkPixbuf stores red, green, blue, alpha; the protocol wants alpha first. The bytes 10
        // 20 30 FF leave as FF 10 20 30, and a pixbuf without an alpha channel gets 255, fully
        // opaque.
        argb.push_back(static_cast<char>(channels == 4 ? p[3] : 255));
        argb.push_back(static_cast<char>(p[0]));
        argb.push_back(static_cast<char>(p[1]));
        argb.push_back(static_cast<char>(p[2]));
      }
    }
    // The variant copies the bytes, so argb may go at the end of this pass. The builder then takes
    // over the floating reference, which is why nothing unrefs it here.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
    g_object_unref(pixbuf);
  }
  return g_variant_builder_end(&list);
}

// One StatusNotifierItem with its menu, its bus name and its registration with the watcher. GLib
// holds a raw pointer to this object in several callbacks, so it must stay at one address, and the
// destructor has to undo each of those hooks.
class StatusNotifier final : public Tray {
 public:
  // `registered`: runs each time a watcher took the item.
  StatusNotifier(TrayCallbacks callbacks, bool host_present, std::function<void()> registered = {})
      : callbacks_(std::move(callbacks)), registered_(std::move(registered)) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus the object stays inert: the handles keep their zero or null values,
    // and the destructor skips them one by one.
    if (!bus_) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StatusNotifier::on_method, &StatusNotifier::on_property, nullptr, {}};
    // The registration keeps its own reference to the interface description, so the parsed node
    // can be released right after.
    object_ = g_dbus_connection_register_object(bus_, kItemPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The process id keeps the names of two running copies apart: pid 4321 gives
    // org.kde.StatusNotifierItem-4321-1.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
    server_ = dbusmenu_server_new(kMenuPath);
    root_ = dbusmenu_menuitem_new();
    add_item("Abrir", "open");
    add_item("Fechar aplicativo", "exit");
    // The menu is filled before it becomes the server's root, so a host that asks early gets both
    // entries.
    dbusmenu_server_set_root(server_, root_);
    if (!host_present && callbacks_.log) callbacks_.log("desktop_tray status=unavailable");
    cancel_ = g_cancellable_new();
    // Set up last, when the object, name and menu are in place for the host to read. GLib also
    // reports a name that already has an owner, so this is the path to registration even when
    // host_present is true; that flag decides just the log line.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &StatusNotifier::on_watcher, &StatusNotifier::on_watcher_gone, this,
                                            nullptr);
  }
  ~StatusNotifier() override {
    // The watch and the retry timer go first, as both could start a new registration with a
    // pointer to this object.
    if (watch_) g_bus_unwatch_name(watch_);
    if (retry_) g_source_remove(retry_);
    if (cancel_) {
      // A registration still under way finishes as cancelled, without us.
      g_cancellable_cancel(cancel_);
      g_object_unref(cancel_);
    }
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (root_) g_object_unref(root_);
    if (server_) g_object_unref(server_);
    if (bus_) g_object_unref(bus_);
  }

  std::optional<flyout::TrayRect> rect() override { return std::nullopt; }  // the host tells only click points
  TrayKind kind() const override { return TrayKind::StatusNotifier; }

 private:
  // Stores the id pointer without copying it, so callers must pass text that outlives the item,
  // such as a literal. The parent keeps its own reference after the append, so ours is dropped.
  void add_item(const char* text, const char* id) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text);
    g_object_set_data(G_OBJECT(item), "vt-item-id", const_cast<char*>(id));
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&StatusNotifier::on_item), this);
    dbusmenu_menuitem_child_append(root_, item);
    g_object_unref(item);
  }
  static void on_item(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<StatusNotifier*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vt-item-id"));
    if (self->callbacks_.menu && id) {
      const std::string copy = id;
      self->callbacks_.menu(copy);
    }
  }
  // A watcher owns its bus name a moment before it serves its object, and on
  // a busy session that moment can last seconds: a registration it refuses is
  // sent again while it stays, at first quickly, then backing off to one try
  // every few seconds (about a minute and a half in all).
  static constexpr int kRegisterAttempts = 24;
  static constexpr guint kFirstRetryMs = 250;
  static constexpr guint kLongestRetryMs = 4000;

  // Each new owner of the watcher name gets a full set of tries and the short first delay,
  // whatever the previous one used up. This is how the icon comes back after the desktop's panel
  // restarts.
  static void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifier*>(data);
    self->watcher_present_ = true;
    self->attempts_left_ = kRegisterAttempts;
    self->retry_ms_ = kFirstRetryMs;
    self->register_item();
  }
  // Stops the pending retry. A call still in flight may fail later, and on_registered then sees
  // watcher_present_ false and sets no new timer.
  static void on_watcher_gone(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifier*>(data);
    self->watcher_present_ = false;
    if (self->retry_) {
      g_source_remove(self->retry_);
      self->retry_ = 0;
    }
  }
  // Sends one asynchronous try, with a limit of 2000 ms for the answer, and counts it before the
  // result is known. on_registered handles the result; once the count is at zero, a late timer
  // ends here.
  void register_item() {
    if (!watcher_present_ || attempts_left_ <= 0) return;
    --attempts_left_;
    g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, cancel_,
                           &StatusNotifier::on_registered, this);
  }
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) {
      g_variant_unref(reply);
      // Not cancelled, so the item still lives.
      auto* self = static_cast<StatusNotifier*>(data);
      if (self->registered_) self->registered_();
      return;
    }
    // Checked before data is used: the destructor cancels the call, and the callback can still run
    // afterwards, when data points to a destroyed object.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;  // the item is gone
    auto* self = static_cast<StatusNotifier*>(data);
    // A timer already pending will do the next try; a second one would overwrite its id and leave
    // it impossible to remove.
    if (self->retry_ || !self->watcher_present_) return;
    self->retry_ = g_timeout_add(self->retry_ms_, &StatusNotifier::on_retry, self);
    // Waits run 250, 500, 1000, 2000, then 4000 ms. The 23 gaps between 24 tries add up to 3750 +
    // 19 * 4000 = 79750 ms, to which the time spent in the calls is added.
    self->retry_ms_ = std::min(self->retry_ms_ * 2, kLongestRetryMs);
  }
  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<StatusNotifier*>(data);
    // Cleared first, because returning G_SOURCE_REMOVE destroys this source. A stale id would make
    // on_registered skip the next retry and the destructor remove a source that no longer exists.
    self->retry_ = 0;
    self->register_item();
    return G_SOURCE_REMOVE;
  }
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifier*>(data);
    if (g_strcmp0(method, "Activate") == 0) {
      gint32 x = 0, y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      // Answers before running the callback, so the host does not wait for whatever the activation
      // does. The call carries no event time, hence GDK_CURRENT_TIME.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (self->callbacks_.activate) self->callbacks_.activate(x, y, GDK_CURRENT_TIME);
      return;
    }
    // The remaining declared methods are acknowledged without effect, so the host gets a reply and
    // not a timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer) {
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("desktop");
    if (p == "Title") return g_variant_new_string("VPN Tolvek");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    // Drawn again at each read; nothing is cached here.
    if (p == "IconPixmap") return icon_pixmaps();
    if (p == "ToolTip") {
      // An empty array has no element to infer a type from, so the element type is given
      // explicitly.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           "VPN Tolvek", "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  TrayCallbacks callbacks_;
  std::function<void()> registered_;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  std::string name_;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint retry_ = 0;
  bool watcher_present_ = false;
  int attempts_left_ = 0;
  guint retry_ms_ = kFirstRetryMs;
};

// Asks the bus daemon itself, which does not start the watcher. It blocks for up to 2000 ms, and a
// missing bus, an error or a timeout all count as no watcher.
bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// No host at start: the item waits for a watcher and, at the same time, the
// XEmbed selection is watched. The first host to appear keeps the icon; an
// XEmbed tray after the item was registered changes nothing.
class WaitingTray final : public Tray {
 public:
  explicit WaitingTray(TrayCallbacks callbacks) : callbacks_(std::move(callbacks)) {
    // Gets a copy of the callbacks, since embed still needs them if an XEmbed tray comes first.
    // The flag it sets is what makes embed stand back from then on.
    item_ = std::make_unique<StatusNotifier>(callbacks_, false, [this] { item_registered_ = true; });
    watch_ = watch_system_tray([this] { embed(); });
    // A tray that took the selection before the watch began is not seen
    // by it.
    if (system_tray_present()) embed();
  }

  std::optional<flyout::TrayRect> rect() override { return icon_ ? icon_->rect() : std::nullopt; }
  // The answer can change during the object's life: None until a host takes the icon, then that
  // host's kind. item_registered_ is not cleared when a watcher leaves, because the item itself
  // waits for the next one.
  TrayKind kind() const override {
    if (icon_) return TrayKind::XEmbed;
    return item_registered_ ? TrayKind::StatusNotifier : TrayKind::None;
  }

 private:
  void embed() {
    // May be called from the constructor and again from the watch. The first host wins, so a
    // second call must not create another icon.
    if (icon_ || item_registered_) return;
    icon_ = start_status_icon(callbacks_);
    item_.reset();  // gives up its bus name and its wait for a watcher
  }

  TrayCallbacks callbacks_;
  std::unique_ptr<StatusNotifier> item_;
  std::unique_ptr<Tray> icon_;
  bool item_registered_ = false;
  // Last, so destroyed first: no owner change reaches the members above once
  // they are gone.
  std::unique_ptr<SystemTrayWatch> watch_;
};

}  // namespace

// The watcher is asked first, so it is preferred when the session offers both hosts. The selection
// watch exists just in WaitingTray, so an item started here directly is not swapped for an XEmbed
// icon later.
std::unique_ptr<Tray> Tray::start(TrayCallbacks callbacks) {
  if (watcher_present()) return std::make_unique<StatusNotifier>(std::move(callbacks), true);
  if (system_tray_present()) return start_status_icon(callbacks);
  return std::make_unique<WaitingTray>(std::move(callbacks));
}

}  // namespace vpntolvek::gtk_shell
