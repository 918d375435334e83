// The standard plug-ins: deep-link, opener, process and single-instance.
#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/detail.h"
#include "platform/single_instance.h"
#include "url/url.h"

namespace corvantis::platform {

namespace {

using json = nlohmann::json;

// Holds the link last passed to the program. It arrives through initialize when this process is
// launched with one, or through second_start when SingleInstance passes on a later start; the page
// reads it with get_current. mutex_ guards current_ only: configured_ and schemes_ are read
// without it, so they must not change after initialize.
class DeepLink final : public Plugin {
 public:
  std::string name() const override { return "deep-link"; }

  Result<void> initialize(App& app, const json& settings) override {
    if (auto desktop = settings.find("desktop"); desktop != settings.end()) {
      if (auto schemes = desktop->find("schemes"); schemes != desktop->end() && schemes->is_array())
        for (const auto& s : *schemes)
          if (s.is_string()) schemes_.push_back(s.get<std::string>());
      // Set even when "desktop" lists no schemes; link_of then still matches nothing. Both fields
      // must be filled before the link_of call below, which reads them.
      configured_ = true;
    }
    // A link that launched the program becomes its current link.
    if (auto href = link_of(app.args())) {
      std::lock_guard lock(mutex_);
      current_ = std::vector<std::string>{*href};
    }
    return {};
  }

  bool handle(std::string_view command, Call& call) override {
    if (command != "get_current") return false;
    std::lock_guard lock(mutex_);
    // The reply is JSON text: an array holding one link, or null while no link has come.
    call.reply.resolve(current_ ? to_text(json(*current_)) : "null");
    return true;
  }

  // The hand-over rule: exactly the program and one URL of a configured scheme.
  void second_start(App& app, const std::vector<std::string>& args) {
    auto href = link_of(args);
    if (!href) return;
    {
      // The lock ends with this block, before the emit: a listener that asks for get_current in
      // turn would otherwise block on the same mutex, and it must already find the new link.
      std::lock_guard lock(mutex_);
      current_ = std::vector<std::string>{*href};
    }
    app.emit("deep-link://new-url", to_text(json::array({*href})));
  }

 private:
  std::optional<std::string> link_of(const std::vector<std::string>& args) const {
    if (!configured_ || args.size() != 2) return std::nullopt;
    auto parsed = url::parse(args[1]);
    if (!parsed) return std::nullopt;
    for (const auto& s : schemes_)
      if (s == parsed->scheme) return parsed->href();
    return std::nullopt;
  }

  bool configured_ = false;
  std::vector<std::string> schemes_;
  std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

// Asks the file manager over D-Bus to select the item and, if that fails, opens the folder that
// holds it.
Result<void> reveal(const std::string& path) {
  struct stat st {};
  // Checked first because a GFile can be made for a path that does not exist. stat follows links,
  // so a dangling symbolic link is refused too.
  if (::stat(path.c_str(), &st) != 0) return fail("Path does not exist: " + path);
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string item = uri;
  g_free(uri);
  GFile* parent = g_file_get_parent(file);
  g_object_unref(file);
  std::string parent_uri;
  // The root folder has no parent; parent_uri then stays empty and the last line opens the item
  // itself.
  if (parent) {
    char* p = g_file_get_uri(parent);
    parent_uri = p;
    g_free(p);
    g_object_unref(parent);
  }
  // File managers that speak the freedesktop interface select the item.
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const char* items[] = {item.c_str(), nullptr};
    // Blocks for up to 5000 milliseconds. The call takes over the floating GVariant, so only the
    // reply needs releasing.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
    g_clear_error(&error);
  }
  return open_with_system(parent_uri.empty() ? item : parent_uri);
}

class Opener final : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  Result<void> initialize(App&, const json&) override { return {}; }

  bool handle(std::string_view command, Call& call) override {
    if (command == "open_url") {
      auto url = Args(call).text("url");
      // The comma form sends the rejection and then returns true, as a refused command still
      // counts as handled.
      if (!url) return call.reply.reject_message(url.error()), true;
      // Without a configured scope every URL is refused.
      const auto& scope = call.app->context().opener_scope;
      if (!scope || !scope(*url)) return call.reply.reject_message("Not allowed to open url " + *url), true;
      if (auto with = call.payload.value.find("with"); with != call.payload.value.end() && !with->is_null())
        return call.reply.reject_message("Opening with a named program is not supported"), true;
      auto opened = open_with_system(*url);
      opened ? call.reply.resolve("null") : call.reply.reject_message(opened.error());
      return true;
    }
    if (command == "reveal_item_in_dir") {
      std::vector<std::string> paths;
      const auto& args = call.payload.value;
      // A "paths" array takes precedence over "path". Its entries that are not strings are
      // skipped, and an empty array resolves without showing anything.
      if (auto list = args.find("paths"); list != args.end() && list->is_array()) {
        for (const auto& p : *list)
          if (p.is_string()) paths.push_back(p.get<std::string>());
      } else {
        auto path = Args(call).text("path");
        if (!path) return call.reply.reject_message(path.error()), true;
        paths.push_back(*path);
      }
      // Stops at the first failure: paths before it have already been shown, later ones are not
      // tried.
      for (const auto& p : paths)
        if (auto shown = reveal(p); !shown) return call.reply.reject_message(shown.error()), true;
      call.reply.resolve("null");
      return true;
    }
    return false;
  }
};

class Process final : public Plugin {
 public:
  std::string name() const override { return "process"; }
  Result<void> initialize(App&, const json&) override { return {}; }
  bool handle(std::string_view command, Call& call) override {
    if (command == "exit") {
      // Stays 0 when "code" is absent or not an integer, such as "3" or 1.5.
      int code = 0;
      if (auto c = call.payload.value.find("code"); c != call.payload.value.end() && c->is_number_integer())
        code = c->get<int>();
      // The window closes through its loop so the web view can save its storage.
      if (call.app->mode() == Mode::window) {
        call.app->exit(code);
        call.reply.resolve("null");
        return true;
      }
      call.app->exit_now(code);
    }
    if (command == "restart") {
      // A new process could not take over the lines this one has already read.
      if (call.app->mode() == Mode::headless)
        return call.reply.reject_message("The program cannot restart without a window"), true;
      call.app->restart();
    }
    return false;
  }
};

// The hand-over callback captures this plug-in and the app and runs from a detached listener
// thread, so both must live as long as that thread can call it.
class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  std::string name() const override { return "single-instance"; }

  Result<void> initialize(App& app, const json&) override {
    // Headless runs make no claim, so several can run side by side, also next to a window.
    if (app.mode() == Mode::headless) return {};
    std::error_code ec;
    // With an error code, a working folder that cannot be read gives an empty string instead of an
    // exception.
    std::string cwd = std::filesystem::current_path(ec).string();
    auto claim = claim_instance(app.context().identifier, app.args(), cwd, [this, &app](Handover handover) {
      // The hand-over arrives on the listener thread; links and callback are handled on the main
      // thread, the link first, so get_current already gives it when the callback runs.
      app.run_on_main_thread([this, &app, handover = std::move(handover)] {
        if (auto* links = dynamic_cast<DeepLink*>(app.plugin("deep-link"))) links->second_start(app, handover.args);
        if (callback_) callback_(app, handover.args, handover.cwd);
      });
    });
    // A failed claim is not fatal: the program goes on without single-instance handling.
    if (!claim) {
      std::fprintf(stderr, "single instance: %s\n", claim.error().c_str());
      return {};
    }
    // The running instance has acknowledged the arguments, so this process ends as a success; an
    // unanswered hand-over ends with status 1.
    if (*claim == Claim::handed_over) app.exit_now(0);
    if (*claim == Claim::not_answered) {
      std::fprintf(stderr, "Corvantis is already running but does not answer; close it or try again.\n");
      app.exit_now(1);
    }
    return {};
  }

 private:
  SecondInstanceCallback callback_;
};

}  // namespace

Result<void> open_with_system(std::string_view uri) {
  GError* error = nullptr;
  std::string text(uri);
  // Tests see what would be opened instead of starting another program.
  if (std::getenv("CORVANTIS_TEST_REPORT")) {
    std::fprintf(stderr, "corvantis-test: {\"opened\":%s}\n", to_text(json(text)).c_str());
    return {};
  }
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    // The message is copied out before g_clear_error frees it.
    std::string message = "Failed to open " + text + ": " + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return fail(message);
  }
  return {};
}

std::unique_ptr<Plugin> deep_link_plugin() { return std::make_unique<DeepLink>(); }
std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<Opener>(); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<Process>(); }
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstance>(std::move(callback));
}

}  // namespace corvantis::platform
