// The window back end: one GTK window holding a WebKitGTK view. The
// application's origin is our own URI scheme, answered from the asset
// provider. The page talks to us only through our page extension in the web
// process, which gives each frame the bridge and tells us, for every call,
// whether the frame that made it shows our own content.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

#include "json/reader.h"
#include "platform/detail.h"
#include "platform/window_parts.h"

namespace corvantis::platform {

namespace {

using json = nlohmann::json;
using gtk::follow_color_scheme;
using gtk::position_of;
using gtk::QueryContext;
using gtk::WindowQuery;

constexpr const char* kScheme = "corvantis-app";
constexpr std::string_view kOrigin = "corvantis-app://localhost";
constexpr const char* kCallMessage = "corvantis:call";
constexpr const char* kPageExtension = "libcorvantis_page_extension.so";
// Events of files dragged onto the window.
constexpr std::string_view kDragEnter = "window://drag-enter";
constexpr std::string_view kDragOver = "window://drag-over";
constexpr std::string_view kDragDrop = "window://drag-drop";
constexpr std::string_view kDragLeave = "window://drag-leave";

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Test hooks: inert unless the environment names them; pages cannot set them.
struct TestHooks {
  std::optional<std::string> url;     // CORVANTIS_TEST_URL: the page to load
  std::optional<std::string> script;  // CORVANTIS_TEST_SCRIPT: a script file for the top frame
  std::optional<std::string> frame_script;  // CORVANTIS_TEST_FRAME_SCRIPT: a script file for every other frame
  bool report = false;                // CORVANTIS_TEST_REPORT: page reports and loads on standard error
  bool hide = false;                  // CORVANTIS_TEST_HIDE
  std::optional<std::pair<int, int>> resize;  // CORVANTIS_TEST_RESIZE: WxH

  static TestHooks from_environment() {
    TestHooks hooks;
    if (const char* url = std::getenv("CORVANTIS_TEST_URL")) hooks.url = url;
    if (const char* path = std::getenv("CORVANTIS_TEST_SCRIPT")) hooks.script = read_file(path);
    if (const char* path = std::getenv("CORVANTIS_TEST_FRAME_SCRIPT")) hooks.frame_script = read_file(path);
    hooks.report = std::getenv("CORVANTIS_TEST_REPORT") != nullptr;
    hooks.hide = std::getenv("CORVANTIS_TEST_HIDE") != nullptr;
    int width = 0, height = 0;
    if (const char* size = std::getenv("CORVANTIS_TEST_RESIZE"); size && std::sscanf(size, "%dx%d", &width, &height) == 2)
      hooks.resize = {width, height};
    return hooks;
  }
};

class Window final : public Backend {
 public:
  Result<int> run(App& app) override {
    app_ = &app;
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    follow_color_scheme();
    const Context& c = app.context();
    const WindowConfig& w = c.window;
    page_ = std::make_shared<Page>(w.label, w.label);
    // Calls of frames inside the page get a document that is gone at once:
    // the window's channels, events and fetchable messages are the top frame's.
    frame_page_ = std::make_shared<Page>(w.label, w.label);
    frame_page_->close();
    std::string extension_dir = program_directory() + "/" + CORVANTIS_MODULE_DIR + "/web-extension";
    if (!g_file_test((extension_dir + "/" + kPageExtension).c_str(), G_FILE_TEST_IS_REGULAR))
      return fail("the page extension is missing from " + extension_dir);

    std::string data_dir = app.data_dir();
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string cache_dir =
        (cache && *cache == '/' ? std::string(cache) : std::string(g_get_home_dir()) + "/.cache") + "/" + c.identifier;
    WebKitWebsiteDataManager* data =
        w.private_browsing ? webkit_website_data_manager_new_ephemeral()
                           : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                             "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_web_extensions_directory(context, extension_dir.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(std::string(kOrigin).c_str()));
    webkit_web_context_register_uri_scheme(context, kScheme, &Window::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (hooks_.script) add_script(content, *hooks_.script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    if (hooks_.frame_script) add_script(content, "if (window !== top) {" + *hooks_.frame_script + "\n}",
                                        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    if (hooks_.report) {
      g_signal_connect(content, "script-message-received::corvantisTest", G_CALLBACK(&Window::on_test_message), this);
      webkit_user_content_manager_register_script_message_handler(content, "corvantisTest");
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         nullptr));
    g_object_unref(content);
    g_object_unref(context);
    // A page WebKit keeps for going back comes back without a fresh bridge,
    // and its listeners and channels ended when it was left: every page
    // shown is loaded afresh instead.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), false);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(&Window::on_user_message), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Window::on_process_gone), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
    if (w.drag_drop) {
      // The view's own handlers end motion and drop signals, so those are
      // watched by hooks that run first; the view still gets the whole drag.
      for (const char* name : {"drag-motion", "drag-drop"})
        g_signal_add_emission_hook(g_signal_lookup(name, GTK_TYPE_WIDGET), 0, &Window::on_drag_signal, this, nullptr);
      g_signal_connect(view_, "drag-data-received", G_CALLBACK(&Window::on_drag_data), this);
      g_signal_connect(view_, "drag-leave", G_CALLBACK(&Window::on_drag_leave), this);
    }

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    if (w.min_width || w.min_height) {
      GdkGeometry hints{};
      hints.min_width = w.min_width.value_or(0);
      hints.min_height = w.min_height.value_or(0);
      gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window_, w.resizable);
    gtk_window_set_decorated(window_, w.decorations);
    gtk_window_set_deletable(window_, w.closable);
    gtk_window_set_keep_above(window_, w.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, w.skip_taskbar);
    gtk_window_set_accept_focus(window_, true);
    gtk_window_set_focus_on_map(window_, w.focus);
    set_icon(c);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&Window::on_destroy), this);
    if (w.maximized) gtk_window_maximize(window_);
    if (w.fullscreen) gtk_window_fullscreen(window_);

    std::string start = hooks_.url.value_or(std::string(kOrigin) + "/" + w.page);
    webkit_web_view_load_uri(view_, start.c_str());
    if (w.visible) gtk_widget_show_all(GTK_WIDGET(window_));
    if (w.focus) gtk_widget_grab_focus(GTK_WIDGET(view_));
    if (hooks_.hide) gtk_widget_hide(GTK_WIDGET(window_));
    if (hooks_.resize) gtk_window_resize(window_, hooks_.resize->first, hooks_.resize->second);

    open_ = true;
    running_ = true;
    drain();
    gtk_main();
    running_ = false;
    page_->close();
    return status_;
  }

  void post(std::function<void()> task) override {
    bool wake;
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(task));
      wake = !wake_pending_;
      wake_pending_ = true;
    }
    if (wake) g_idle_add(&Window::on_idle, this);
  }

  void quit(int status) override {
    post([this, status] {
      status_ = status;
      gtk_main_quit();
    });
  }

  void event_emitted(std::string_view, std::string_view, const std::string&) override {}

  void deliver_event(const std::shared_ptr<Page>& page, std::string_view event, std::uint64_t handler,
                     std::uint64_t event_id, const std::string& payload_json) override {
    auto document = page->document();
    std::string script = "window.__CORVANTIS_INTERNALS__.__event(" + std::to_string(handler) + ",{\"event\":" +
                         to_text(json(std::string(event))) + ",\"id\":" + std::to_string(event_id) +
                         ",\"payload\":" + payload_json + "})";
    evaluate_later(document, std::move(script));
  }

  void channel_message(const std::shared_ptr<Page>&, const std::shared_ptr<Document>& document, std::uint32_t id,
                       std::uint64_t index, std::string json_text) override {
    std::string head = std::to_string(id) + "," + std::to_string(index) + ",";
    if (json_text.size() >= kFetchThreshold) {
      std::uint64_t key = document->store(std::move(json_text));
      evaluate_later(document, "window.__CORVANTIS_INTERNALS__.__channelFetch(" + head + std::to_string(key) + ")");
    } else {
      evaluate_later(document, "window.__CORVANTIS_INTERNALS__.__channel(" + head + json_text + ")");
    }
  }

  void channel_end(const std::shared_ptr<Page>&, const std::shared_ptr<Document>& document, std::uint32_t id,
                   std::uint64_t index) override {
    evaluate_later(document, "window.__CORVANTIS_INTERNALS__.__channelEnd(" + std::to_string(id) + "," +
                                 std::to_string(index) + ")");
  }

  // Any thread: a site's pairing request asks from a worker.
  std::vector<std::string> window_labels() override {
    if (!open_) return {};
    return {page_->window_label()};
  }

  // Any thread; GTK is driven from its main loop only, so what is emitted
  // after this call reaches the page once the window is forward.
  void bring_forward(std::string_view label) override {
    post([this, label = std::string(label)] {
      if (!window_ || label != page_->window_label()) return;
      gtk_window_deiconify(window_);
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_present(window_);
    });
  }

  Result<json> window_command(std::string_view group, std::string_view command, const json& args) override {
    auto queries = gtk::window_queries();
    auto query = std::find_if(queries.begin(), queries.end(),
                              [&](const WindowQuery& q) { return q.group == group && q.name == command; });
    if (query == queries.end()) return fail("window not found");
    std::string label = page_->window_label();
    if (!query->any_window) {
      if (auto l = args.find("label"); l != args.end() && l->is_string() && *l != label)
        return fail("window not found");
      if (!window_) return fail("window not found");
    }
    GtkWidget* widget = window_ ? GTK_WIDGET(window_) : nullptr;
    GdkWindow* gdk = widget ? gtk_widget_get_window(widget) : nullptr;
    QueryContext context{window_,
                         widget,
                         gdk,
                         view_,
                         gdk ? gdk_window_get_state(gdk) : GdkWindowState(0),
                         widget ? gtk_widget_get_scale_factor(widget) : 1,
                         widget ? gtk_widget_get_display(widget) : nullptr,
                         args,
                         label,
                         app_->context().window};
    return query->run(context);
  }

 private:
  static void add_script(WebKitUserContentManager* content, const std::string& source,
                         WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  void set_icon(const Context& c) {
    int size = c.window_icon_size;
    if (size <= 0 || c.window_icon_rgba.size() != static_cast<std::size_t>(size) * size * 4) return;
    GBytes* bytes = g_bytes_new(c.window_icon_rgba.data(), c.window_icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, true, 8, size, size, size * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }

  // Runs a script in the page once the main loop gets to it, unless the
  // document it was meant for has gone meanwhile.
  void evaluate_later(const std::shared_ptr<Document>& document, std::string script) {
    post([this, document, script = std::move(script)] {
      if (!view_ || document->gone()) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  void drain() {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) {
          wake_pending_ = false;
          return;
        }
        tasks.swap(queue_);
      }
      for (auto& task : tasks) task();
    }
  }

  static gboolean on_idle(gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (w->running_) {
      w->drain();
    } else {
      std::lock_guard lock(w->queue_mutex_);
      w->wake_pending_ = false;  // run() drains once the loop starts
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    if (g_strcmp0(webkit_user_message_get_name(message), kCallMessage) != 0) return false;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bbs)"))) return false;
    gboolean local = false, main_frame = false;
    const char* text = nullptr;
    g_variant_get(parameters, "(bb&s)", &local, &main_frame, &text);
    static_cast<Window*>(self)->handle_call(local, main_frame, text, message);
    return true;
  }

  // A call is {"cmd", "args" or "bytes"} as JSON; its reply is the reply to
  // the extension's message. A call whose JSON we refuse (a lone surrogate,
  // nesting too deep) is still answered instead of left hanging.
  void handle_call(bool local, bool main_frame, std::string_view text, WebKitUserMessage* message) {
    g_object_ref(message);
    Reply reply([this, message](bool ok, std::string json_text) {
      post([message, ok, json_text = std::move(json_text)] {
        webkit_user_message_send_reply(
            message, webkit_user_message_new("corvantis:reply", g_variant_new("(bs)", ok, json_text.c_str())));
        g_object_unref(message);
      });
    });
    auto body = corvantis::json::parse_value(text);
    if (!body) return reply.reject_message("The call is not valid JSON: " + body.error());
    auto cmd = body->find("cmd");
    if (cmd == body->end() || !cmd->is_string())
      return reply.reject_message("The call names no command");
    Call call;
    call.command = cmd->get<std::string>();
    if (auto bytes = body->find("bytes"); bytes != body->end() && bytes->is_string()) {
      gsize length = 0;
      guchar* decoded = g_base64_decode(bytes->get<std::string>().c_str(), &length);
      call.payload.bytes = std::string(reinterpret_cast<char*>(decoded), length);
      g_free(decoded);
    } else if (auto args = body->find("args"); args != body->end()) {
      call.payload.value = std::move(*args);
    }
    call.window_label = page_->window_label();
    call.local_content = local;
    call.page = main_frame ? page_ : frame_page_;
    call.reply = std::move(reply);
    app_->invoke(std::move(call));
  }

  static void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::fprintf(stderr, "corvantis-test: %s\n", text);
    std::fflush(stderr);
    g_free(text);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) {
      w->page_->replace_document();
    } else if (event == WEBKIT_LOAD_FINISHED && w->hooks_.report) {
      const char* uri = webkit_web_view_get_uri(view);
      std::fprintf(stderr, "corvantis-test: {\"loaded\":%s}\n", to_text(json(uri ? uri : "")).c_str());
      std::fflush(stderr);
    }
  }

  // A file dropped on the window would otherwise replace the page (and the
  // interface's unsaved state) with the file itself; the view never shows local files.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || g_ascii_strncasecmp(uri, "file:", 5) != 0) return false;
    webkit_policy_decision_ignore(decision);
    return true;
  }

  // Files dragged onto the window also reach the page as our events, with
  // their paths: enter once the view has read them, over while it moves,
  // then drop or leave. GTK sends leave just before drop, so a leave waits
  // for the main loop to tell which it was.
  json drag_position(int x, int y) const { return position_of(x, y, gtk_widget_get_scale_factor(GTK_WIDGET(view_))); }

  static gboolean on_drag_signal(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (count < 4 || !w->view_ || g_value_get_object(&values[0]) != w->view_) return true;
    auto* context = static_cast<GdkDragContext*>(g_value_get_object(&values[1]));
    int x = g_value_get_int(&values[2]), y = g_value_get_int(&values[3]);
    bool drop = hint->signal_id == g_signal_lookup("drag-drop", GTK_TYPE_WIDGET);
    if (!drop) w->pointer_ = {context, x, y};
    if (w->drag_ != context) return true;
    if (drop) {
      w->drag_ = nullptr;
      w->app_->emit(kDragDrop, to_text(json{{"paths", std::move(w->drag_paths_)}, {"position", w->drag_position(x, y)}}));
    } else {
      w->app_->emit(kDragOver, to_text(json{{"position", w->drag_position(x, y)}}));
    }
    return true;  // stays hooked
  }

  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint, guint,
                           gpointer self) {
    auto* w = static_cast<Window*>(self);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    json paths = json::array();
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.push_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
    if (paths.empty() || w->drag_ == context) return;
    w->drag_ = context;
    w->drag_paths_ = paths;
    // Data asked for while the pointer moves comes with no position of its
    // own (GTK gives 0,0): the enter is where the last motion was.
    if (w->pointer_.context == context) x = w->pointer_.x, y = w->pointer_.y;
    w->app_->emit(kDragEnter, to_text(json{{"paths", std::move(paths)}, {"position", w->drag_position(x, y)}}));
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (w->drag_ != context) return;
    w->post([w, context] {
      if (w->drag_ != context) return;
      w->drag_ = nullptr;
      w->app_->emit(kDragLeave, "null");
    });
  }

  static gboolean on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    static_cast<Window*>(self)->page_->replace_document();
    return false;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    w->page_->close();
    w->open_ = false;
    w->view_ = nullptr;
    w->window_ = nullptr;
    gtk_main_quit();
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* w = static_cast<Window*>(self);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string rest = uri.starts_with(kOrigin) ? uri.substr(kOrigin.size()) : "/";
    AssetReply reply;
    if (w->app_->context().assets)
      reply = w->app_->context().assets(rest);
    else
      reply = {500, "text/plain", "no assets", {}};
    GBytes* body = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
    soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
    for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
  }

  App* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<Page> page_;
  std::shared_ptr<Page> frame_page_;
  GdkDragContext* drag_ = nullptr;  // the drag of files over the window, once its paths are known
  json drag_paths_;
  struct {
    GdkDragContext* context = nullptr;
    int x = 0, y = 0;
  } pointer_;  // where the last motion over the view was, of which drag
  TestHooks hooks_ = TestHooks::from_environment();
  std::atomic<bool> open_ = false;  // window_ is the main loop's own
  bool running_ = false;
  int status_ = 0;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
};

}  // namespace

}  // namespace corvantis::platform

extern "C" __attribute__((visibility("default"))) corvantis::platform::Backend* corvantis_window_backend() {
  return new corvantis::platform::Window();
}
