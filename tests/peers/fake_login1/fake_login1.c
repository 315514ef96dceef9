/* fake_login1 SESSIONS
 *
 * Owns org.freedesktop.login1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS)
 * and answers Manager.GetSessionByPID and the sessions' Id, User, Remote
 * and Class. SESSIONS holds lines "ID UID local|remote CLASS". A process
 * belongs to session ID when its environment (as it was started) holds
 * VT_FAKE_LOGIN_SESSION=ID: that stands in for the session scope a login
 * puts its processes in, which their children inherit. Any other process
 * gets NoSessionForPID. A line "stall" makes GetSessionByPID never answer.
 * The file is read anew on every call, so a test may rewrite it. Prints
 * "ready" once the name is owned. */

#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

#define SESSION_ENV "VT_FAKE_LOGIN_SESSION="

static const char *sessions_path;
static GHashTable *registered; /* session ids with an object on the bus */
static GPtrArray *stalled;     /* invocations never answered */

struct session {
  char id[64];
  guint32 uid;
  gboolean remote;
  char class_name[64];
};

/* The line of session `id`; FALSE when there is none. Sets *stall when the
 * file asks for no answers at all. */
static gboolean find_session(const char *id, struct session *out, gboolean *stall) {
  gchar *text = NULL;
  gboolean found = FALSE;
  if (stall) *stall = FALSE;
  if (!g_file_get_contents(sessions_path, &text, NULL, NULL)) return FALSE;
  gchar **lines = g_strsplit(text, "\n", -1);
  for (gchar **line = lines; *line; line++) {
    if (g_strcmp0(g_strstrip(*line), "stall") == 0) {
      if (stall) *stall = TRUE;
      continue;
    }
    struct session s;
    char where[16] = {0};
    unsigned long uid = 0;
    if (!id || sscanf(*line, "%63s %lu %15s %63s", s.id, &uid, where, s.class_name) != 4) continue;
    if (strcmp(s.id, id) != 0) continue;
    s.uid = (guint32)uid;
    s.remote = strcmp(where, "remote") == 0;
    *out = s;
    found = TRUE;
    break;
  }
  g_strfreev(lines);
  g_free(text);
  return found;
}

/* The session named in the process's starting environment, or NULL. */
static gchar *session_of_process(guint32 pid) {
  gchar *path = g_strdup_printf("/proc/%u/environ", pid);
  gchar *env = NULL;
  gsize size = 0;
  gchar *id = NULL;
  if (g_file_get_contents(path, &env, &size, NULL)) {
    for (gsize at = 0; at < size; at += strlen(env + at) + 1) {
      if (g_str_has_prefix(env + at, SESSION_ENV)) {
        g_free(id);
        id = g_strdup(env + at + strlen(SESSION_ENV));
      }
    }
  }
  g_free(env);
  g_free(path);
  return id;
}

static gchar *session_path(const char *id) {
  gchar *escaped = g_dbus_escape_object_path(id);
  gchar *path = g_strconcat("/org/freedesktop/login1/session/", escaped, NULL);
  g_free(escaped);
  return path;
}

static const char session_introspection[] =
    "<node>"
    " <interface name='org.freedesktop.login1.Session'>"
    "  <property name='Id' type='s' access='read'/>"
    "  <property name='User' type='(uo)' access='read'/>"
    "  <property name='Remote' type='b' access='read'/>"
    "  <property name='Class' type='s' access='read'/>"
    " </interface>"
    "</node>";

static GVariant *session_property(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                                  const gchar *name, GError **error, gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface;
  struct session s;
  if (!find_session((const char *)data, &s, NULL)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "session %s is gone", (const char *)data);
    return NULL;
  }
  if (g_strcmp0(name, "Id") == 0) return g_variant_new_string(s.id);
  if (g_strcmp0(name, "Remote") == 0) return g_variant_new_boolean(s.remote);
  if (g_strcmp0(name, "Class") == 0) return g_variant_new_string(s.class_name);
  if (g_strcmp0(name, "User") == 0) {
    gchar *user = g_strdup_printf("/org/freedesktop/login1/user/_%u", s.uid);
    GVariant *v = g_variant_new("(uo)", s.uid, user);
    g_free(user);
    return v;
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return NULL;
}

static GDBusNodeInfo *session_node;

static void register_session(GDBusConnection *bus, const char *id, const char *path) {
  if (g_hash_table_contains(registered, id)) return;
  static const GDBusInterfaceVTable vtable = {NULL, session_property, NULL, {0}};
  g_dbus_connection_register_object(bus, path, session_node->interfaces[0], &vtable, g_strdup(id), g_free, NULL);
  g_hash_table_add(registered, g_strdup(id));
}

static const char manager_introspection[] =
    "<node>"
    " <interface name='org.freedesktop.login1.Manager'>"
    "  <method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
    " </interface>"
    "</node>";

static void manager_call(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                         const gchar *method, GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  (void)sender, (void)path, (void)iface, (void)data;
  if (g_strcmp0(method, "GetSessionByPID") != 0) return;
  guint32 pid = 0;
  g_variant_get(params, "(u)", &pid);
  gchar *id = session_of_process(pid);
  struct session s;
  gboolean stall = FALSE;
  const gboolean found = find_session(id, &s, &stall);
  if (stall) {
    g_ptr_array_add(stalled, g_object_ref(inv));
  } else if (!found) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.login1.NoSessionForPID",
                                               "PID does not belong to any known session");
  } else {
    gchar *object = session_path(s.id);
    register_session(c, s.id, object);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", object));
    g_free(object);
  }
  g_free(id);
}

static void acquired(GDBusConnection *c, const gchar *name, gpointer data) {
  (void)c, (void)name, (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void lost(GDBusConnection *c, const gchar *name, gpointer data) {
  (void)c, (void)name;
  g_main_loop_quit((GMainLoop *)data);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fake_login1 SESSIONS\n");
    return 2;
  }
  sessions_path = argv[1];
  registered = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
  stalled = g_ptr_array_new();
  GError *error = NULL;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
  if (!bus) {
    fprintf(stderr, "fake_login1: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo *manager = g_dbus_node_info_new_for_xml(manager_introspection, NULL);
  session_node = g_dbus_node_info_new_for_xml(session_introspection, NULL);
  static const GDBusInterfaceVTable manager_vtable = {manager_call, NULL, NULL, {0}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/login1", manager->interfaces[0], &manager_vtable, NULL,
                                    NULL, NULL);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name_on_connection(bus, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE, acquired, lost, loop,
                               NULL);
  g_main_loop_run(loop);
  return 0;
}
