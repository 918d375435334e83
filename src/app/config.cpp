/*
 * Fills the platform context the application starts from, out of values compiled into the program.
 * The configuration is one shared constant object; the context takes its identity, package and
 * window values from there, then gains the plug-in settings, the icon pixels and the functions
 * that serve assets, check commands and filter links.
 */
#include "app/config.h"

#include "app/access.h"
#include "app/assets.h"
#include "app/icon.h"
#include "app/updater.h"

namespace corvantis::app {

namespace {

platform::WindowConfig main_window() {
  platform::WindowConfig w;
  // The access list grants its commands to this label, so the two must agree.
  w.label = "main";
  w.page = "index.html";
  w.title = "Corvantis";
  w.width = 1440;
  w.height = 960;
  w.min_width = 1024;
  w.min_height = 720;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = true;
  w.focus = true;
  w.visible = true;
  w.maximized = w.fullscreen = false;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.zoom_hotkeys = false;
  w.drag_drop = true;
  w.private_browsing = false;  // the interface keeps its settings in local storage
  return w;
}

}  // namespace

const Config& config() {
  // Built on the first call, which C++ guards against concurrent callers.
  static const Config value = [] {
    Config c;
    c.window = main_window();
    return c;
  }();
  return value;
}

// Braces around a single text make a JSON array: {"desktop":{"schemes":["corvantis"]}}. The
// updater's endpoints rely on the same.
nlohmann::json deep_link_settings() { return {{"desktop", {{"schemes", {"corvantis"}}}}}; }

nlohmann::json updater_settings() {
  return {{"endpoints", {std::string(updater_endpoint())}}, {"pubkey", std::string(updater_pubkey())}};
}

platform::Context build_context() {
  const Config& c = config();
  platform::Context context;
  context.identifier = c.identity.identifier;
  context.product_name = c.package.display_name;
  context.version = c.package.version;
  context.package_name = c.package.package_name;
  context.description = c.package.description;
  context.authors = c.package.authors;
  context.window = c.window;
  context.plugin_settings.emplace("deep-link", deep_link_settings());
  context.plugin_settings.emplace("updater", updater_settings());
  auto icon = window_icon_rgba();
  context.window_icon_rgba.assign(reinterpret_cast<const char*>(icon.data()), icon.size());
  context.window_icon_size = kWindowIconSize;
  // A lambda, since resolve_asset is overloaded and its bare name would be ambiguous.
  context.assets = [](std::string_view path) { return resolve_asset(path); };
  context.access = &check_access;
  context.opener_scope = &opener_allows;
  return context;
}

}  // namespace corvantis::app
