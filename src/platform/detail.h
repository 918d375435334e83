// Internals shared by the framework core and its two back ends.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/callbacks.h"
#include "json/writer.h"
#include "platform/platform.h"

namespace corvantis::platform {

// One loaded document of a page. Channels and fetchable messages belong to
// it; when the page navigates or closes it is gone and its channels end.
class Document {
 public:
  bool gone() const;
  // Runs `callback` once the document is gone (at once if it already is, and
  // then gives 0); the number returned withdraws it.
  std::uint64_t on_gone(std::function<void()> callback);
  void forget(std::uint64_t registration);
  void mark_gone();

  // Large channel messages wait here until the page fetches them.
  std::uint64_t store(std::string json_text);
  std::optional<std::string> take(std::uint64_t key);

 private:
  mutable std::mutex mutex_;
  bool gone_ = false;
  NumberedCallbacks callbacks_;
  std::map<std::uint64_t, std::string> stored_;
  std::uint64_t next_key_ = 0;
};

// A web view showing documents, one after another.
class Page {
 public:
  Page(std::string window_label, std::string label) : window_label_(std::move(window_label)), label_(std::move(label)) {}
  const std::string& window_label() const { return window_label_; }
  const std::string& label() const { return label_; }
  std::shared_ptr<Document> document() const;
  // A new document was committed: the previous one is gone.
  void replace_document();
  void close();

 private:
  std::string window_label_;
  std::string label_;
  mutable std::mutex mutex_;
  std::shared_ptr<Document> document_ = std::make_shared<Document>();
};

// Messages at or above this size are fetched by the page in a second step, so
// that one huge message does not travel through a script evaluation.
inline constexpr std::size_t kFetchThreshold = 8192;

class Backend {
 public:
  virtual ~Backend() = default;
  // Opens the window (or the input loop) and runs the event loop.
  virtual Result<int> run(App& app) = 0;
  // Queues `task` for the main thread. Any thread; FIFO.
  virtual void post(std::function<void()> task) = 0;
  virtual void quit(int status) = 0;
  // Any emission, `target` empty for every page (headless writes those it
  // stands for; the window only serves listeners).
  virtual void event_emitted(std::string_view target, std::string_view event, const std::string& payload_json) = 0;
  // False where pages get each emission through event_emitted alone, so
  // that their listeners need not be walked.
  virtual bool delivers_to_page_listeners() const { return true; }
  // One listener of a page. Any thread.
  virtual void deliver_event(const std::shared_ptr<Page>& page, std::string_view event, std::uint64_t handler,
                             std::uint64_t event_id, const std::string& payload_json) = 0;
  // Channel traffic, in send order per channel. Any thread.
  virtual void channel_message(const std::shared_ptr<Page>& page, const std::shared_ptr<Document>& document,
                               std::uint32_t id, std::uint64_t index, std::string json_text) = 0;
  virtual void channel_end(const std::shared_ptr<Page>& page, const std::shared_ptr<Document>& document,
                           std::uint32_t id, std::uint64_t index) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual void bring_forward(std::string_view label) = 0;
  // Window and webview queries ("plugin:window|…", "plugin:webview|…"); main thread.
  virtual Result<nlohmann::json> window_command(std::string_view group, std::string_view command,
                                                const nlohmann::json& args) = 0;
};

std::unique_ptr<Backend> make_headless_backend();
// Loads the window module beside the program and makes its back end.
Result<std::unique_ptr<Backend>> make_window_backend();
// What the window module exports to make its back end.
inline constexpr const char* kWindowModule = "libcorvantis_window.so";
inline constexpr const char* kWindowBackendSymbol = "corvantis_window_backend";

// How the framework's parts reach the application's own state.
struct AppInternals {
  static App::Impl& of(App& app) { return *app.impl_; }
};

struct App::Impl {
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;  // registration order
  std::vector<std::unique_ptr<Plugin>> core;     // app, event, path, window, webview
  CommandHandler handler;

  struct Listener {
    std::uint64_t id;
    EventHandler native;                // native listener, or
    std::weak_ptr<Page> page;           // a page's handler
    std::weak_ptr<Document> document;
    std::uint64_t handler = 0;
    bool removed = false;  // taken away while an emission walks past it
  };
  using ListenerList = std::list<Listener>;
  // The listeners of one event, natives apart from pages. Emissions walk
  // them in place; a listener taken away meanwhile is only marked, and
  // erased once the last emission of the event is done. Those of gone
  // documents are dropped as an emission meets them, and when the pages'
  // list has doubled since the last sweep.
  struct Listeners {
    ListenerList natives, pages;
    std::size_t sweep_at = 16;
    int emitting = 0;
    std::vector<std::pair<ListenerList*, ListenerList::iterator>> marked;
  };
  // By event name, so that an emission meets only its own listeners.
  using Buckets = std::unordered_map<std::string, Listeners>;
  // Where a listener is, so that taking it away costs no search.
  struct ListenerPlace {
    Buckets::value_type* bucket;
    ListenerList* list;
    ListenerList::iterator node;
  };
  std::mutex listeners_mutex;
  Buckets listeners;
  std::unordered_map<std::uint64_t, ListenerPlace> listener_places;  // by id
  std::uint64_t next_listener = 1;

  std::uint64_t listen_page(const Call& call, std::string event, std::uint64_t callback);
  std::uint64_t add_listener(std::string event, Listener listener);
  // These run under the lock.
  void remove_listener(const ListenerPlace& place);
  // Drops the listeners of pages whose document is gone.
  void drop_gone(Buckets::value_type& bucket);
  // Erases what emissions marked, and a bucket left empty, once none walks it.
  void settle(Buckets::value_type& bucket);
  void emit(std::string_view target, std::string_view event, const std::string& payload_json);
};

// The folder of the running program; modules it loads are found from here.
std::string program_directory();

// The framework's own command groups.
std::vector<std::unique_ptr<Plugin>> core_plugins();

// The rejection of a name nothing handles.
std::string not_found(std::string_view command);

// Compact JSON text of a value; invalid UTF-8 in strings becomes U+FFFD.
using corvantis::json::to_text;

// A whole number that is not negative, however the JSON value stores it.
std::optional<std::uint64_t> unsigned_value(const nlohmann::json& value);

// The per-user folders the framework derives names from. The home folder is
// $HOME, else the user database's; start-up fails without one.
Result<std::string> home_dir();
std::string user_data_dir();    // $XDG_DATA_HOME or ~/.local/share
std::string user_config_dir();  // $XDG_CONFIG_HOME or ~/.config
std::string runtime_dir(std::string_view identifier);  // private, mode 0700

namespace headless {

// The longest line read. A request carrying the agent's largest body (70 MiB,
// as base64) fits with room to spare; a longer line is refused, not held.
inline constexpr std::size_t kMaxLineBytes = 256 * 1024 * 1024;

// One input line, read and decoded on the reader thread: a call to deliver,
// or a refusal to write in its place.
struct Request {
  std::string id = "null";  // the id's own text, or null when it could not be read
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::string> refusal;
};

// The id's own text when the line holds a readable string or number id.
std::optional<std::string> id_text(std::string_view line);
Request decode(std::string_view line);

// Standard input cut into lines, each bounded and decoded as it is read.
class LineReader {
 public:
  // Takes the bytes of one read; each whole line goes to `on_line`.
  void feed(std::string_view data, const std::function<void(Request)>& on_line);
  // End of input: a last line without a line feed counts too.
  void finish(const std::function<void(Request)>& on_line);

 private:
  static void take(std::string_view line, const std::function<void(Request)>& on_line);
  static std::string too_long();
  // What was read of a refused line may still show the id.
  static Request refusal(std::string_view line, std::string message);
  // Refuses the line under way and skips the rest of it.
  void give_up(std::string message, const std::function<void(Request)>& on_line);

  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of `pending_` known to hold no line feed
  bool discarding_ = false;  // inside a refused line, up to its line feed
};

}  // namespace headless

}  // namespace corvantis::platform
