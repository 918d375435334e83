// The desktop theme the window follows: GTK's own settings, and the desktop
// portal's color-scheme handed on to GTK.
#include <cstdlib>
#include <string>

#include "platform/window_parts.h"

namespace corvantis::platform::gtk {

// Whether GTK draws dark, read as the web view reads it for the page's
// prefers-color-scheme: the dark preference, then a theme named dark
// ("Adwaita-dark", or GTK_THEME's "Adwaita:dark").
bool shows_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = false;
  char* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark || (name && g_str_has_suffix(name, "-dark"));
  g_free(name);
  if (const char* theme = std::getenv("GTK_THEME"); !dark && theme)
    dark = g_str_has_suffix(theme, ":dark") || g_str_has_suffix(theme, "-dark");
  return dark;
}

namespace {

// The desktop portal's color-scheme (1 dark, 2 light, 0 no preference) is the
// desktop's own choice; GTK 3 does not read it, so we hand it to GTK, and the
// window and the page follow it, now and when it changes.
void apply_color_scheme(GVariant* value) {  // takes the reference
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (!value) return;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(value);
    if (scheme == 1 || scheme == 2)
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1, nullptr);
  }
  g_variant_unref(value);
}

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";

void on_color_scheme_read(GObject* bus, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return;  // no portal: GTK's own settings stand
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  apply_color_scheme(value);
  g_variant_unref(reply);
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer) {
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, kAppearance) == 0 && g_strcmp0(key, "color-scheme") == 0)
    apply_color_scheme(value);
  else
    g_variant_unref(value);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;
  g_dbus_connection_signal_subscribe(bus, kPortal, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
                                     G_DBUS_SIGNAL_FLAGS_NONE, &on_setting_changed, nullptr, nullptr);
  g_dbus_connection_call(bus, kPortal, kPortalPath, kPortalSettings, "Read",
                         g_variant_new("(ss)", kAppearance, "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &on_color_scheme_read, nullptr);
}

}  // namespace

// Asks the portal without waiting for it; a desktop without a session bus is
// not given one (GLib would start a bus of its own for us).
void follow_color_scheme() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  bool has_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ||
                 (runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
  if (has_bus) g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_session_bus, nullptr);
}

}  // namespace corvantis::platform::gtk
