// What the files of the window module share: the desktop theme it follows
// and the table of window and webview queries it answers.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

// A namespace of its own: the program exports its symbols to the module, and
// names of the framework's would otherwise stand for these.
namespace corvantis::platform::gtk {

using json = nlohmann::json;

// Sizes and positions as the page is told them, in physical pixels.
json size_of(int width, int height, int scale);
json position_of(int x, int y, int scale);

// Whether GTK draws dark, as the page's prefers-color-scheme reads it.
bool shows_dark();
// Follows the desktop portal's color-scheme, now and when it changes.
void follow_color_scheme();

// What a window or webview query reads.
struct QueryContext {
  GtkWindow* window;
  GtkWidget* widget;
  GdkWindow* gdk;
  WebKitWebView* view;
  GdkWindowState state;
  int scale;
  GdkDisplay* display;
  const json& args;
  const std::string& label;
  const WindowConfig& config;
};

struct WindowQuery {
  std::string_view group;
  std::string_view name;
  json (*run)(const QueryContext&);
  bool any_window = false;  // answered without a window or label check
};

std::span<const WindowQuery> window_queries();

}  // namespace corvantis::platform::gtk
