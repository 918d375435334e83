// The window and webview queries the window answers ("plugin:window|…",
// "plugin:webview|…"), read from GTK on the main thread.
#include "platform/window_parts.h"

namespace corvantis::platform::gtk {

// GTK and GDK give sizes and positions in logical units, while the page is told physical pixels,
// so every size and position answered here passes through this pair: 800 by 600 at scale 2 becomes
// 1600 by 1200.
json size_of(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }
json position_of(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

namespace {

// A null monitor becomes JSON null, so callers hand on GDK's answer unchecked. The scale is the
// monitor's own, not the window's: a monitor at x 1920 with scale 2 is told as x 3840.
json monitor_record(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // GDK may know no model, and then the name is null. Both arms are made json because the
  // conditional needs one type.
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", size_of(geometry.width, geometry.height, scale)},
          {"position", position_of(geometry.x, geometry.y, scale)},
          {"workArea", {{"position", position_of(work.x, work.y, scale)}, {"size", size_of(work.width, work.height, scale)}}},
          {"scaleFactor", scale}};
}

// Finds the monitor holding a point given in physical pixels. Each monitor's rectangle is
// multiplied by its own scale before the test, which matches the positions monitor_record tells
// the page. The first match in GDK's order answers, and a point outside them all gives null.
json monitor_at(const QueryContext& q) {
  // A coordinate that is absent or not a number counts as 0.
  auto coordinate = [&](const char* key) {
    auto it = q.args.find(key);
    return it != q.args.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  double x = coordinate("x"), y = coordinate("y");
  for (int i = 0; i < gdk_display_get_n_monitors(q.display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(q.display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = gdk_monitor_get_scale_factor(m);
    // Left and top edges belong to the monitor, right and bottom do not: with x 0, width 1920 and
    // scale 1, 1919 is inside and 1920 falls to the neighbour.
    if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s) return monitor_record(m);
  }
  return nullptr;
}

// The rectangle includes the window manager's frame, in root coordinates. It stays all zero while
// there is no GDK window to ask.
GdkRectangle frame_extents(const QueryContext& q) {
  GdkRectangle frame{};
  if (q.gdk) gdk_window_get_frame_extents(q.gdk, &frame);
  return frame;
}

// One row per query, found by group and name together. The lambdas capture nothing, so they
// convert to the plain function pointer in WindowQuery; a trailing true sets any_window, which is
// false in the other rows.
const WindowQuery kQueries[] = {
    {"window", "get_all_windows", [](const QueryContext& q) { return json::array({q.label}); }, true},
    {"webview", "get_all_webviews",
     [](const QueryContext& q) { return json::array({{{"label", q.label}, {"windowLabel", q.label}}}); }, true},
    {"webview", "webview_size",
     [](const QueryContext& q) {
       GtkAllocation a;
       gtk_widget_get_allocation(GTK_WIDGET(q.view), &a);
       return size_of(a.width, a.height, q.scale);
     }},
    {"webview", "webview_position",
     [](const QueryContext& q) {
       GtkAllocation a;
       gtk_widget_get_allocation(GTK_WIDGET(q.view), &a);
       return position_of(a.x, a.y, q.scale);
     }},
    // Developer tools are off.
    {"webview", "internal_toggle_devtools", [](const QueryContext&) { return json(nullptr); }},
    {"window", "inner_size",
     [](const QueryContext& q) {
       // The size without the window manager's frame, which outer_size counts in.
       int width, height;
       gtk_window_get_size(q.window, &width, &height);
       return size_of(width, height, q.scale);
     }},
    {"window", "outer_size",
     [](const QueryContext& q) {
       GdkRectangle f = frame_extents(q);
       return size_of(f.width, f.height, q.scale);
     }},
    {"window", "outer_position",
     [](const QueryContext& q) {
       GdkRectangle f = frame_extents(q);
       return position_of(f.x, f.y, q.scale);
     }},
    {"window", "inner_position",
     [](const QueryContext& q) {
       // The origin of the GDK window itself, inside any frame the window manager adds; it stays
       // 0, 0 without a GDK window.
       int x = 0, y = 0;
       if (q.gdk) gdk_window_get_origin(q.gdk, &x, &y);
       return position_of(x, y, q.scale);
     }},
    {"window", "is_maximized", [](const QueryContext& q) { return json(gtk_window_is_maximized(q.window) != 0); }},
    {"window", "is_minimized", [](const QueryContext& q) { return json((q.state & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
    {"window", "is_fullscreen",
     [](const QueryContext& q) { return json((q.state & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
    {"window", "is_always_on_top", [](const QueryContext& q) { return json((q.state & GDK_WINDOW_STATE_ABOVE) != 0); }},
    {"window", "is_focused", [](const QueryContext& q) { return json(gtk_window_is_active(q.window) != 0); }},
    {"window", "is_visible", [](const QueryContext& q) { return json(gtk_widget_get_visible(q.widget) != 0); }},
    {"window", "is_decorated", [](const QueryContext& q) { return json(gtk_window_get_decorated(q.window) != 0); }},
    {"window", "is_resizable", [](const QueryContext& q) { return json(gtk_window_get_resizable(q.window) != 0); }},
    {"window", "is_maximizable", [](const QueryContext& q) { return json(gtk_window_get_resizable(q.window) != 0); }},
    {"window", "is_minimizable", [](const QueryContext& q) { return json(q.config.minimizable); }},
    {"window", "is_closable", [](const QueryContext& q) { return json(gtk_window_get_deletable(q.window) != 0); }},
    {"window", "is_enabled", [](const QueryContext& q) { return json(gtk_widget_is_sensitive(q.widget) != 0); }},
    {"window", "title",
     [](const QueryContext& q) {
       // GTK returns null for a title never set, and a JSON string cannot be built from a null
       // pointer.
       const char* title = gtk_window_get_title(q.window);
       return json(title ? title : "");
     }},
    {"window", "scale_factor", [](const QueryContext& q) { return json(static_cast<double>(q.scale)); }},
    {"window", "theme", [](const QueryContext&) { return json(shows_dark() ? "dark" : "light"); }},
    {"window", "internal_toggle_maximize",
     [](const QueryContext& q) {
       // A window of fixed size is left as it is, in line with what is_maximizable answers. GTK
       // only passes the request to the window manager, so the new state may show in is_maximized
       // later than this reply.
       if (gtk_window_get_resizable(q.window))
         gtk_window_is_maximized(q.window) ? gtk_window_unmaximize(q.window) : gtk_window_maximize(q.window);
       return json(nullptr);
     }},
    {"window", "current_monitor",
     [](const QueryContext& q) {
       return monitor_record(q.gdk ? gdk_display_get_monitor_at_window(q.display, q.gdk) : nullptr);
     }},
    {"window", "primary_monitor",
     [](const QueryContext& q) { return monitor_record(gdk_display_get_primary_monitor(q.display)); }},
    {"window", "available_monitors",
     [](const QueryContext& q) {
       // Started as an array so that no monitors gives [] rather than null.
       json list = json::array();
       for (int i = 0; i < gdk_display_get_n_monitors(q.display); ++i)
         list.push_back(monitor_record(gdk_display_get_monitor(q.display, i)));
       return list;
     }},
    {"window", "monitor_from_point", &monitor_at},
    {"window", "cursor_position",
     [](const QueryContext& q) {
       // Without a seat there is no pointer to ask, and the answer is 0, 0.
       int x = 0, y = 0;
       if (GdkSeat* seat = gdk_display_get_default_seat(q.display))
         gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
       return position_of(x, y, q.scale);
     }},
};

}  // namespace

// The span points into a static array, so callers may keep it while the module stays loaded.
std::span<const WindowQuery> window_queries() { return kQueries; }

}  // namespace corvantis::platform::gtk
