// A real drag source for the window tests: it shows a small window of its own,
// drives the X pointer (XTest) from it to the screen point X,Y and drops the
// files it was given there. Exits 0 once the drag has ended.
//   app_drag_source X Y FILE...
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace {

struct Drag {
  int to_x = 0, to_y = 0;
  int from_x = 0, from_y = 0;
  std::vector<std::string> uris;
  GtkWidget* window = nullptr;
  int step = 0;
  int status = 1;
};

constexpr int kSteps = 25;  // pointer moves from the source to the point

void move(int x, int y) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

void button(bool press) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeButtonEvent(display, 1, press, CurrentTime);
  XFlush(display);
}

// One step of the gesture each tick, so that both sides answer in between.
gboolean tick(gpointer data) {
  auto* d = static_cast<Drag*>(data);
  int s = d->step++;
  if (s == 0) {
    GdkWindow* gdk = gtk_widget_get_window(d->window);
    gdk_window_get_origin(gdk, &d->from_x, &d->from_y);
    d->from_x += 40;
    d->from_y += 40;
    move(d->from_x, d->from_y);
  } else if (s == 1) {
    button(true);
  } else if (s <= kSteps + 1) {
    int i = s - 1;
    move(d->from_x + (d->to_x - d->from_x) * i / kSteps, d->from_y + (d->to_y - d->from_y) * i / kSteps);
  } else if (s <= kSteps + 6) {
    move(d->to_x + (s % 2), d->to_y);  // a few moves over the point
  } else if (s == kSteps + 7) {
    button(false);
  } else if (s > kSteps + 200) {
    gtk_main_quit();  // the drag never ended
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
  auto* d = static_cast<Drag*>(self);
  std::vector<gchar*> uris;
  for (auto& uri : d->uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer self) {
  g_timeout_add(40, &tick, self);
  return false;
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer self) {
  static_cast<Drag*>(self)->status = 0;
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || !gtk_init_check(&argc, &argv)) return 2;
  Drag drag;
  drag.to_x = std::atoi(argv[1]);
  drag.to_y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) return 2;
    drag.uris.push_back(uri);
    g_free(uri);
  }
  drag.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(drag.window), source);
  gtk_window_set_default_size(GTK_WINDOW(drag.window), 120, 120);
  gtk_window_move(GTK_WINDOW(drag.window), 1700, 1000);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(&on_data_get), &drag);
  g_signal_connect(source, "drag-end", G_CALLBACK(&on_drag_end), &drag);
  g_signal_connect(drag.window, "map-event", G_CALLBACK(&on_mapped), &drag);
  gtk_widget_show_all(drag.window);
  gtk_main();
  return drag.status;
}
