/* fake_systemd1 SCRIPT
 *
 * Owns org.freedesktop.systemd1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS)
 * and answers Manager.GetUnit for "vpntolvek-client.service" and the
 * unit's ActiveState and MainPID. SCRIPT holds lines "STATE PID"; the
 * answers come from the current line, and every MainPID read moves on to
 * the next line (the last one repeats). The state "missing" makes GetUnit
 * fail with NoSuchUnit. The script is read anew on every call, so a test
 * may rewrite it. Prints "ready" once the name is owned. */

#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

/* Plays back a scripted sequence of service states over D-Bus, so a client that polls the unit
   sees it change. The method call and the property reads both take their answer from one parser,
   which picks the script line by a shared counter. Only a MainPID read moves that counter, so a
   client that wants a state and PID from the same line must read ActiveState first. The callbacks
   run from the main loop on one thread, so the counter needs no lock. */
static const char *script_path;
/* Counts MainPID reads since start. Rewriting the script does not reset it, so a new script is
   entered at the same index. */
static unsigned line_index;

static const char introspection[] =
    "<node>"
    " <interface name='org.freedesktop.systemd1.Manager'>"
    "  <method name='GetUnit'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    " </interface>"
    "</node>";

/* Falls back to "inactive" and PID 0 when the script can't be read, is empty or has a malformed
   current line. */
static void current_line(char *state, size_t state_size, guint32 *pid) {
  gchar *text = NULL;
  snprintf(state, state_size, "inactive");
  *pid = 0;
  if (!g_file_get_contents(script_path, &text, NULL, NULL)) return;
  gchar **lines = g_strsplit(text, "\n", -1);
  unsigned count = 0;
  while (lines[count] && lines[count][0]) count++;
  if (count > 0) {
    unsigned i = line_index < count ? line_index : count - 1;
    char word[64] = {0};
    unsigned long value = 0;
    /* Both fields are required, even for "missing": without a number, as in "missing 0", the line
       reads as "inactive". */
    if (sscanf(lines[i], "%63s %lu", word, &value) == 2) {
      snprintf(state, state_size, "%s", word);
      *pid = (guint32)value;
    }
  }
  g_strfreev(lines);
  g_free(text);
}

static void manager_call(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                         const gchar *method, GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface, (void)data;
  if (g_strcmp0(method, "GetUnit") != 0) return;
  const gchar *unit = NULL;
  /* "&s" borrows the string from params, so it must not be freed. */
  g_variant_get(params, "(&s)", &unit);
  char state[64];
  guint32 pid;
  current_line(state, sizeof state, &pid);
  if (g_strcmp0(unit, "vpntolvek-client.service") != 0 || strcmp(state, "missing") == 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.systemd1.NoSuchUnit", "Unit not loaded.");
    return;
  }
  /* "_2d" and "_2e" are the escaped "-" and "." of the unit name; the path must equal the one main
     registers. */
  g_dbus_method_invocation_return_value(
      inv, g_variant_new("(o)", "/org/freedesktop/systemd1/unit/vpntolvek_2dclient_2eservice"));
}

static GVariant *unit_property(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                               const gchar *name, GError **error, gpointer data) {
  (void)c, (void)sender, (void)path, (void)data;
  char state[64];
  guint32 pid;
  current_line(state, sizeof state, &pid);
  if (g_strcmp0(iface, "org.freedesktop.systemd1.Unit") == 0 && g_strcmp0(name, "ActiveState") == 0) {
    return g_variant_new_string(state);
  }
  if (g_strcmp0(iface, "org.freedesktop.systemd1.Service") == 0 && g_strcmp0(name, "MainPID") == 0) {
    /* The PID was fetched before this step, so the reply still belongs to the old line. */
    line_index++;
    return g_variant_new_uint32(pid);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return NULL;
}

static const char unit_introspection[] =
    "<node>"
    " <interface name='org.freedesktop.systemd1.Unit'><property name='ActiveState' type='s' access='read'/></interface>"
    " <interface name='org.freedesktop.systemd1.Service'><property name='MainPID' type='u' access='read'/></interface>"
    "</node>";

static void acquired(GDBusConnection *c, const gchar *name, gpointer data) {
  (void)c, (void)name, (void)data;
  printf("ready\n");
  /* Stdout to a pipe is block buffered, so without the flush a waiting parent would not see the
     line. */
  fflush(stdout);
}

/* Also runs when the name can't be acquired; ending the loop lets main return 0. */
static void lost(GDBusConnection *c, const gchar *name, gpointer data) {
  (void)c, (void)name;
  g_main_loop_quit((GMainLoop *)data);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fake_systemd1 SCRIPT\n");
    return 2;
  }
  script_path = argv[1];
  GError *error = NULL;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
  if (!bus) {
    fprintf(stderr, "fake_systemd1: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo *manager = g_dbus_node_info_new_for_xml(introspection, NULL);
  GDBusNodeInfo *unit = g_dbus_node_info_new_for_xml(unit_introspection, NULL);
  static const GDBusInterfaceVTable manager_vtable = {manager_call, NULL, NULL, {0}};
  static const GDBusInterfaceVTable unit_vtable = {NULL, unit_property, NULL, {0}};
  /* Objects are registered before the name is requested, so a client that sees the name finds them
     in place. */
  g_dbus_connection_register_object(bus, "/org/freedesktop/systemd1", manager->interfaces[0], &manager_vtable, NULL,
                                    NULL, NULL);
  /* The bound must match the number of interfaces in unit_introspection, since each is registered
     separately on the same path. */
  for (int i = 0; i < 2; i++) {
    g_dbus_connection_register_object(bus, "/org/freedesktop/systemd1/unit/vpntolvek_2dclient_2eservice",
                                      unit->interfaces[i], &unit_vtable, NULL, NULL, NULL);
  }
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name_on_connection(bus, "org.freedesktop.systemd1", G_BUS_NAME_OWNER_FLAGS_NONE, acquired, lost, loop,
                               NULL);
  g_main_loop_run(loop);
  return 0;
}
