// The framework's own command groups: app, event, path, window and webview.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/detail.h"
#include "text/ascii.h"

namespace corvantis::platform {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Turns a Result into the call's reply: a value resolves it as JSON text, a failure rejects it
// with its message. The handlers below write `return answer(...), true`, which replies first and
// then reports the command as handled.
void answer(const Call& call, const Result<json>& result) {
  if (result)
    call.reply.resolve(to_text(*result));
  else
    call.reply.reject_message(result.error());
}

class AppGroup final : public Plugin {
 public:
  std::string name() const override { return "app"; }
  Result<void> initialize(App&, const json&) override { return {}; }
  // True means the command belongs to this group and has had its reply; false leaves the call
  // unanswered. The other groups keep the same rule, so a branch that returns true must have
  // answered.
  bool handle(std::string_view command, Call& call) override {
    const Context& c = call.app->context();
    if (command == "name") return answer(call, json(c.product_name)), true;
    if (command == "version") return answer(call, json(c.version)), true;
    if (command == "identifier") return answer(call, json(c.identifier)), true;
    if (command == "framework_version") return answer(call, json(std::string(kFrameworkVersion))), true;
    // The packaging cannot be told from inside the program here.
    if (command == "bundle_type") return answer(call, json(nullptr)), true;
    if (command == "supports_multiple_windows") return answer(call, json(true)), true;
    // Application-level listeners exist only on mobile systems; accepted and inert.
    if (command == "register_listener" || command == "remove_listener") return answer(call, json(nullptr)), true;
    return false;
  }
};

bool valid_event_name(std::string_view name) {
  // Taking each character as unsigned char keeps bytes above 127 from turning negative before the
  // test. "file:open/2" passes, "a b" does not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char ch) {
    return text::ascii::is_alnum(ch) || ch == '-' || ch == '/' || ch == ':' || ch == '_';
  });
}

// Shared by listen and the emit commands, so a name that one side refuses is refused on the other
// too.
Result<std::string> event_name(const Call& call) {
  auto name = Args(call).text("event");
  if (!name) return name;
  if (!valid_event_name(*name)) return fail("only alphanumeric, '-', '/', ':', '_' permitted for event names");
  return name;
}

// An event sent without a payload carries "null". The emit branch calls this only after event_name
// has found a key, so the payload is known to be a JSON object by then.
std::string payload_text(const Call& call) {
  const auto& value = call.payload.value;
  auto it = value.find("payload");
  return it == value.end() ? "null" : to_text(*it);
}

// A target is a label, or {kind, label}; kind "Any" means every page.
std::string target_label(const json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    // The empty text stands for every page; handle() sends such an event with emit instead of
    // emit_to.
    if (auto kind = target.find("kind"); kind != target.end() && *kind == "Any") return {};
    if (auto label = target.find("label"); label != target.end() && label->is_string()) return label->get<std::string>();
  }
  return {};
}

// Checks the arguments of the page's event commands and passes them on to the App; the group keeps
// no listeners of its own.
class EventGroup final : public Plugin {
 public:
  std::string name() const override { return "event"; }
  Result<void> initialize(App&, const json&) override { return {}; }
  bool handle(std::string_view command, Call& call) override {
    App& app = *call.app;
    if (command == "listen") {
      auto event = event_name(call);
      if (!event) return answer(call, event.failure()), true;
      Args args(call);
      auto handler = args.value("handler");
      if (!handler) return answer(call, handler.failure()), true;
      // The key exists at this point but may hold any JSON value; one that is no unsigned number
      // is refused in the same wording as other bad arguments.
      auto callback = unsigned_value(**handler);
      if (!callback) return answer(call, args.invalid("handler", "expected a callback number")), true;
      return answer(call, json(AppInternals::of(app).listen_page(call, *event, *callback))), true;
    }
    if (command == "unlisten") {
      auto id = Args(call).value("eventId");
      if (!id) return answer(call, id.failure()), true;
      // Only a missing key is rejected. An id that is not an unsigned number removes nothing, and
      // the reply is null as usual.
      if (auto number = unsigned_value(**id)) app.unlisten(*number);
      return answer(call, json(nullptr)), true;
    }
    if (command == "emit" || command == "emit_to") {
      // Stays empty for plain "emit", which therefore takes the same way as a target of kind
      // "Any".
      std::string target;
      if (command == "emit_to") {
        auto t = Args(call).value("target");
        if (!t) return answer(call, t.failure()), true;
        target = target_label(**t);
      }
      auto event = event_name(call);
      if (!event) return answer(call, event.failure()), true;
      if (target.empty())
        app.emit(*event, payload_text(call));
      else
        app.emit_to(target, *event, payload_text(call));
      return answer(call, json(nullptr)), true;
    }
    return false;
  }
};

// Works on the text alone: the disk is not read and symbolic links are not followed.
// "/a/./b/../c/" becomes "/a/c", an empty path becomes ".", and the root keeps its single slash.
std::string normalize(const fs::path& p) {
  if (p.empty()) return ".";
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

// An unset, empty or relative value gives the fallback, so what comes from the environment is an
// absolute path.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value == '/' ? value : fallback;
}

// The base directories, numbered as the web interface's path helpers send them.
Result<std::string> base_directory(const Context& c, std::uint64_t number) {
  // With "/" as home the texts below start with a double slash, as in "//Music"; normalize in
  // resolve_directory folds it into one.
  auto found_home = home_dir();
  std::string home = found_home ? *found_home : "/";
  std::string data = user_data_dir(), config = user_config_dir();
  std::string cache = env_or("XDG_CACHE_HOME", home + "/.cache");
  // The numbers are a contract with the web interface, so a case must not be renumbered. Some
  // share a directory, such as 4 and 5, or 14 and 15.
  switch (number) {
    case 1: return home + "/Music";
    case 2: return cache;
    case 3: return config;
    case 4: return data;
    case 5: return data;
    case 6: return home + "/Documents";
    case 7: return home + "/Downloads";
    case 8: return home + "/Pictures";
    case 9: return home + "/Public";
    case 10: return home + "/Videos";
    case 11: {
      std::error_code ec;
      // On Linux this link names the running executable; "/opt/app/bin/app" gives "/opt/app/bin".
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      return ec ? std::string() : exe.parent_path().string();
    }
    case 12: return env_or("TMPDIR", "/tmp");
    case 13: return config + "/" + c.identifier;
    case 14: return data + "/" + c.identifier;
    case 15: return data + "/" + c.identifier;
    case 16: return cache + "/" + c.identifier;
    case 17: return data + "/" + c.identifier + "/logs";
    case 18: return home + "/Desktop";
    case 19: return home + "/.local/bin";
    case 20: return data + "/fonts";
    case 21: return home;
    case 22: {
      // Unlike the cache and temporary directories, this one has no fallback: an unset or relative
      // value is an error for the caller.
      const char* rt = std::getenv("XDG_RUNTIME_DIR");
      if (rt && *rt == '/') return std::string(rt);
      return fail("unknown path");
    }
    case 23: return home + "/Templates";
    default: return fail("unknown path");
  }
}

// Answers path questions for pages. handle() claims the command, run() works out a Result, and the
// one answer() call there sends it, so run() must not reply itself.
class PathGroup final : public Plugin {
 public:
  std::string name() const override { return "path"; }
  Result<void> initialize(App&, const json&) override { return {}; }
  bool handle(std::string_view command, Call& call) override {
    static const std::set<std::string_view> known = {"basename", "dirname",   "extname", "is_absolute",
                                                     "join",     "normalize", "resolve", "resolve_directory"};
    // run() takes a command it does not compare by name for "basename", so the set has to stay in
    // step with its branches.
    if (!known.contains(command)) return false;
    answer(call, run(command, call));
    return true;
  }

 private:
  static Result<json> run(std::string_view command, const Call& call) {
    if (command == "join" || command == "resolve") {
      auto paths = Args(call).texts("paths");
      if (!paths) return paths.failure();
      fs::path joined;
      if (command == "resolve") {
        std::error_code ec;
        // The error_code overload does not throw; if the current directory cannot be read, the
        // joining starts from an empty path, as it does for "join".
        joined = fs::current_path(ec);
      }
      // An absolute piece replaces all before it: "/a", "b", "/c" gives "/c". For "resolve" it
      // drops the current directory in the same way.
      for (const auto& p : *paths) joined /= p;
      return json(normalize(joined));
    }
    if (command == "resolve_directory") {
      Args args(call);
      auto directory = args.value("directory");
      if (!directory) return directory.failure();
      auto number = unsigned_value(**directory);
      if (!number) return args.invalid("directory", "expected a directory number");
      auto base = base_directory(call.app->context(), *number);
      if (!base) return base.failure();
      fs::path result = *base;
      // The key is optional: when it is absent or not a text, the result is the base directory
      // itself.
      if (auto p = call.payload.value.find("path"); p != call.payload.value.end() && p->is_string())
        result /= p->get<std::string>();
      return json(normalize(result));
    }
    // The remaining commands each work on a single "path".
    auto text = Args(call).text("path");
    if (!text) return text.failure();
    fs::path p = *text;
    if (command == "normalize") return json(normalize(p));
    if (command == "is_absolute") return json(p.is_absolute());
    // Normalizing first removes a trailing slash, which would otherwise leave an empty file name:
    // for "/a/b/" the dirname is "/a" and the basename "b".
    fs::path trimmed = normalize(p);
    if (command == "dirname") {
      // The root needs its own test, because the standard library gives "/" itself as the parent
      // of "/". A lone relative name such as "a" has no parent and fails as well.
      if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) return fail("Couldn't get the parent directory");
      return json(trimmed.parent_path().string());
    }
    if (command == "extname") {
      std::string ext = trimmed.extension().string();
      // extension() includes the dot, so a size below 2 means no extension or a bare dot, as in
      // "a.". "archive.tar.gz" gives "gz", while ".profile" has none.
      if (ext.size() < 2) return fail("Couldn't get the extension of the file");
      return json(ext.substr(1));
    }
    std::string base = trimmed.filename().string();
    // The root has an empty file name, and an empty input was normalized to "."; neither has a
    // basename to give.
    if (base.empty() || base == "." || base == "..") return fail("Couldn't get the basename");
    if (auto ext = call.payload.value.find("ext"); ext != call.payload.value.end() && ext->is_string()) {
      std::string suffix = ext->get<std::string>();
      // The suffix must be shorter than the name, so the result is never empty: "report.txt"
      // without ".txt" is "report", but ".txt" stays ".txt".
      if (!suffix.empty() && base.size() > suffix.size() && base.ends_with(suffix))
        base.resize(base.size() - suffix.size());
    }
    return json(base);
  }
};

// The window and webview queries this layer can answer; changing commands are
// not served.
class WindowGroup final : public Plugin {
 public:
  // One class serves both groups: group_ is the plug-in's name, selects the set of known commands
  // and tells the backend which group is asking.
  explicit WindowGroup(std::string group) : group_(std::move(group)) {}
  std::string name() const override { return group_; }
  Result<void> initialize(App&, const json&) override { return {}; }
  bool handle(std::string_view command, Call& call) override {
    static const std::set<std::string_view> window = {
        "activity_name",   "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position",  "inner_size",        "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated",    "is_enabled",        "is_focused",      "is_fullscreen",   "is_maximizable",
        "is_maximized",    "is_minimizable",    "is_minimized",    "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position", "outer_size",      "primary_monitor", "scale_factor",
        "scene_identifier", "theme",            "title"};
    static const std::set<std::string_view> webview = {"get_all_webviews", "internal_toggle_devtools",
                                                       "webview_position", "webview_size"};
    if (!(group_ == "window" ? window : webview).contains(command)) return false;
    // Both names are in the window set so that a page gets this explanation instead of an
    // unclaimed command.
    if (command == "activity_name" || command == "scene_identifier")
      return answer(call, fail("This query is only supported on mobile systems")), true;
    // The query goes to the backend with the raw payload, and its Result becomes the reply
    // unchanged.
    answer(call, AppInternals::of(*call.app).backend->window_command(group_, command, call.payload.value));
    return true;
  }

 private:
  std::string group_;
};

}  // namespace

// Builds new instances on each call and hands their ownership to the caller. WindowGroup appears
// twice, under different names.
std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> groups;
  groups.push_back(std::make_unique<AppGroup>());
  groups.push_back(std::make_unique<EventGroup>());
  groups.push_back(std::make_unique<PathGroup>());
  groups.push_back(std::make_unique<WindowGroup>("window"));
  groups.push_back(std::make_unique<WindowGroup>("webview"));
  return groups;
}

}  // namespace corvantis::platform
