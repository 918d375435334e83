// Our window framework: an application builder with plug-ins, a setup step and
// one command handler, run over either a GTK/WebKitGTK window or a headless
// JSON-lines loop on standard input and output.
//
// Pages reach native code only by named calls. Every call first passes the
// access check that the application context carries; a call that passes goes
// to its plug-in ("plugin:GROUP|COMMAND") or to the application's handler,
// and a name nothing handles is answered "Command NAME not found".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "json/reader.h"
#include "base/version.h"

namespace corvantis::platform {

class App;
class Page;

// The one window the application opens, in logical pixels.
struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
  bool visible = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys = false;
  bool drag_drop = true;
  bool private_browsing = false;
};

// What the application's own origin answers for one request; the framework
// adds its headers.
struct AssetReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside the type
};

// The immutable record the application runs from.
struct Context {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string description;
  std::string authors;
  WindowConfig window;
  // Plug-in name → its settings, read by the plug-in when it is initialised.
  std::map<std::string, nlohmann::json, std::less<>> plugin_settings;
  std::string window_icon_rgba;  // width × height × 4 bytes
  int window_icon_size = 32;
  // Answers a request of the application's origin (path with query).
  std::function<AssetReply(std::string_view path_and_query)> assets;
  // The access check made before anything else for every call.
  std::function<Result<void>(std::string_view command, std::string_view window_label, bool local_content)> access;
  // The opener's URL scope: true when a URL may be opened.
  std::function<bool(std::string_view url)> opener_scope;
};

// The reply handle of one call: the first use answers, later uses do nothing.
// Dropped unused, it rejects the call so that no call stays unanswered. A
// reply that cannot be built or written for want of memory is a rejection
// with kNoMemory instead; no use of the handle throws.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string json_text)>;
  // A back end that writes replies out takes a success value in three
  // pieces (a record's text around its large body) without joining them.
  using PiecesSink = std::function<void(std::string head, std::string middle, std::string tail)>;
  Reply() = default;
  explicit Reply(Sink sink, PiecesSink pieces = nullptr);

  void resolve(std::string json_text) const;          // success with a JSON value
  // Success with the JSON value head + middle + tail.
  void resolve_pieces(std::string head, std::string middle, std::string tail) const;
  void reject(std::string json_text) const;           // rejection with a JSON value
  void reject_message(std::string_view message) const;  // rejection with a message text
  // The rejection of a call that could not get the memory it needed.
  void reject_for_memory() const;
  static constexpr std::string_view kNoMemory = "Internal error: no memory for the call";
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call's payload: a JSON value, or raw bytes.
struct Payload {
  nlohmann::json value = nlohmann::json::object();
  std::optional<std::string> bytes;
};

// One call as the framework delivers it.
struct Call {
  std::string command;
  Payload payload;
  std::string window_label;
  bool local_content = false;
  std::shared_ptr<Page> page;
  App* app = nullptr;
  Reply reply;
};

// The channel argument form "__CHANNEL__:N" (optional "+", 32-bit number).
// The failure quotes the value and names the expected form.
Result<std::uint32_t> parse_channel_reference(std::string_view text);

// Argument decoding of every command, the framework's and the application's,
// with one sentence: "invalid args `KEY` for command `NAME`: DETAIL", where a
// missing key, a bytes payload and a value of the wrong type (the JSON
// reader's description) each give their detail.
class Args {
 public:
  explicit Args(const Call& call) : call_(call) {}
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // Absent or null gives nullopt.
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  // A page channel passed as "__CHANNEL__:N".
  Result<std::shared_ptr<Channel>> channel(std::string_view key) const;
  // A record by its own reader.
  template <class T>
  Result<T> record(std::string_view key, Result<T> (*read)(json::Reader&)) const {
    auto found = value(key);
    if (!found) return found.failure();
    auto decoded = json::from_value<T>(**found, read);
    if (!decoded) return invalid(key, decoded.error());
    return decoded;
  }

  // The value under `key`, or the missing-key / bytes-payload failure.
  Result<const nlohmann::json*> value(std::string_view key) const;
  // The failure for `key` with the given detail.
  Failure invalid(std::string_view key, std::string_view detail) const;

 private:
  const Call& call_;
};

// A framework plug-in. Its commands are named "plugin:NAME|COMMAND".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called in registration order with the plug-in's settings (null when none).
  virtual Result<void> initialize(App& app, const nlohmann::json& settings) = 0;
  // Handles `command` of its group; false when the plug-in has no such command.
  virtual bool handle(std::string_view command, Call& call) { (void)command, (void)call; return false; }
};

using SetupStep = std::function<Result<void>(App&)>;
using CommandHandler = std::function<bool(Call&)>;
// Native listener of an event: the payload as JSON text.
using EventHandler = std::function<void(const std::string& payload_json)>;

enum class Mode { window, headless };

// The running application; shared by the back end, plug-ins and handlers.
class App {
 public:
  const Context& context() const { return context_; }
  Mode mode() const { return mode_; }
  const std::vector<std::string>& args() const { return args_; }
  // The per-user folders of this application: the user's configuration and
  // data folders joined with the identifier (not created here).
  std::string config_dir() const;
  std::string data_dir() const;

  // Typed shared state, registered once (by the setup step) and then shared.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    state_.emplace(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Sends an event to every page listening for it (headless: to standard
  // output) and to native listeners. Any thread.
  void emit(std::string_view event, std::string payload_json);
  // The same, to the pages of one window label only.
  void emit_to(std::string_view target, std::string_view event, std::string payload_json);
  std::uint64_t listen(std::string event, EventHandler handler);
  void unlisten(std::uint64_t id);

  // Runs `task` on the main thread (the event loop). Any thread.
  void run_on_main_thread(std::function<void()> task);

  // The page channel the call's page created under `id`.
  std::shared_ptr<Channel> channel(const Call& call, std::uint32_t id);

  // Ends the event loop; run() then returns `status`. Any thread.
  void exit(int status);
  // Ends the process at once with `status` (output flushed).
  [[noreturn]] void exit_now(int status);
  // Starts the program again with the same arguments, then ends this one.
  [[noreturn]] void restart();

  // The plug-in registered under `name`, or nullptr.
  Plugin* plugin(std::string_view name) const;

  // Window requests of the back end; failures are ignored by callers that
  // only want the window forward.
  std::vector<std::string> window_labels() const;
  void bring_forward(std::string_view label);

  // Delivers one call: access check, then plug-in, handler or "not found".
  void invoke(Call call);

  App(Context context, Mode mode, std::vector<std::string> args);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

 private:
  // The framework's own state, reached by its back ends and core commands.
  struct Impl;
  friend struct AppInternals;
  Context context_;
  Mode mode_;
  std::vector<std::string> args_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::unique_ptr<Impl> impl_;
};

// Builds and runs the application.
class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupStep step);
  Builder& invoke_handler(CommandHandler handler);
  // Initialises the plug-ins in order, runs the setup step, opens the window
  // (or the headless loop) and runs the event loop on the calling thread.
  // Returns the exit status; a failure is the framework's description.
  Result<int> run(Context context, Mode mode, std::vector<std::string> args);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupStep setup_;
  CommandHandler handler_;
};

// The standard plug-ins. The single-instance plug-in's callback gets the
// second start's arguments and working directory, on the main thread.
using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback);
std::unique_ptr<Plugin> deep_link_plugin();
std::unique_ptr<Plugin> opener_plugin();
std::unique_ptr<Plugin> process_plugin();

// Opens a URL or path with the system's default handler.
Result<void> open_with_system(std::string_view uri);

// What the framework reports as its own version.
inline constexpr std::string_view kFrameworkVersion = kVersion;

}  // namespace corvantis::platform
