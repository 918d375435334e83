// Runs inside the web process, loaded by WebKit from the program's own
// extension folder. It gives every frame the page bridge and tags each call
// with what only this side can see: whether the frame that made it and every
// frame above it show our own content, judged when the bridge was given to
// the frame and again when the call is made. Page scripts never hold
// anything that passes a call off as another frame's: the window trusts
// these tags only.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvantis::platform {
extern const char kBridgeScript[];
}

namespace {

WebKitWebExtension* g_extension = nullptr;
std::string g_origin;  // our content's origin, from the window
// Where we read a frame's ancestors: the page's scripts cannot reach into it.
WebKitScriptWorld* g_private_world = nullptr;

// The address's origin must be ours exactly: "corvantis-app://localhost.other/"
// or "corvantis-app://localhost:1234/" only start like it.
bool shows_our_content(const char* uri) {
  if (!uri || g_origin.empty()) return false;
  std::string_view text = uri;
  return text == g_origin || (text.starts_with(g_origin) && text[g_origin.size()] == '/');
}

// WebKit gives a frame no parent here, but its location lists the origins of
// the frames above it; a page of ours inside any other page is not ours, since
// that page could lay its own controls over it.
constexpr const char* kAncestorsAre = R"js((origin) => {
  const list = location.ancestorOrigins;
  for (let i = 0; i < list.length; i++) if (list[i] !== origin) return false;
  return true;
})js";

bool frames_above_are_ours(WebKitFrame* frame) {
  if (webkit_frame_is_main_frame(frame)) return true;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_private_world);
  JSCValue* check = jsc_context_evaluate(context, kAncestorsAre, -1);
  JSCValue* result = jsc_value_is_function(check)
                         ? jsc_value_function_call(check, G_TYPE_STRING, g_origin.c_str(), G_TYPE_NONE)
                         : nullptr;
  bool ours = result && jsc_value_is_boolean(result) && jsc_value_to_boolean(result);
  if (result) g_object_unref(result);
  g_object_unref(check);
  jsc_context_clear_exception(context);
  g_object_unref(context);
  return ours;
}

bool frame_is_ours(WebKitFrame* frame) {
  return shows_our_content(webkit_frame_get_uri(frame)) && frames_above_are_ours(frame);
}

// The bridge of the document a frame shows now. A frame gets a new one, and
// a new number, whenever it gets a new window object.
struct FrameBridge {
  WebKitFrame* frame = nullptr;
  std::uint64_t page_id = 0;
  std::uint64_t document = 0;
  bool local = false;
  JSCValue* receive = nullptr;
  ~FrameBridge() {
    if (receive) g_object_unref(receive);
  }
};

std::unordered_map<std::uint64_t, std::unique_ptr<FrameBridge>> g_frames;
std::uint64_t g_next_document = 1;

// What a `post` function was made for: one document of one frame.
struct Sender {
  std::uint64_t frame_id;
  std::uint64_t document;
};

// A call on its way to the window, and the document its reply is for.
struct PendingCall {
  Sender from;
  double id;
};

// The bridge `sender` was made for, if its frame still shows that document.
FrameBridge* current(const Sender& sender) {
  auto it = g_frames.find(sender.frame_id);
  return it != g_frames.end() && it->second->document == sender.document ? it->second.get() : nullptr;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  if (!reply) return;  // the window went away
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  // A reply for a document the frame no longer shows is dropped.
  FrameBridge* bridge = current(call->from);
  if (bridge && bridge->receive && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
    gboolean ok = false;
    const char* text = nullptr;
    g_variant_get(parameters, "(b&s)", &ok, &text);
    JSCValue* done = jsc_value_function_call(bridge->receive, G_TYPE_DOUBLE, call->id, G_TYPE_BOOLEAN, ok,
                                             G_TYPE_STRING, text, G_TYPE_NONE);
    if (done) g_object_unref(done);
    jsc_context_clear_exception(jsc_value_get_context(bridge->receive));
  }
  g_object_unref(reply);
}

// The bridge's `post(id, text)`: the call goes to the window with the frame's
// standing; a post kept from a document the frame no longer shows is not ours.
void post(double id, const char* text, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  FrameBridge* bridge = current(*sender);
  if (!bridge) return jsc_context_throw(jsc_context_get_current(), "The frame no longer shows the page that made this call");
  if (!text) return;
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, bridge->page_id);
  if (!page) return;
  bool local = bridge->local && frame_is_ours(bridge->frame);
  bool main_frame = webkit_frame_is_main_frame(bridge->frame);
  // GVariant strings are UTF-8; the window's JSON reader refuses what was mended.
  char* valid = g_utf8_make_valid(text, -1);
  WebKitUserMessage* message =
      webkit_user_message_new("corvantis:call", g_variant_new("(bbs)", local, main_frame, valid));
  g_free(valid);
  webkit_web_page_send_message_to_view(page, message, nullptr, &on_reply,
                                       new PendingCall{*sender, id});
}

void forget_frame(gpointer frame_id, GObject*) { g_frames.erase(static_cast<std::uint64_t>(GPOINTER_TO_SIZE(frame_id))); }

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  std::uint64_t frame_id = webkit_frame_get_id(frame);
  auto& slot = g_frames[frame_id];
  if (!slot) g_object_weak_ref(G_OBJECT(frame), &forget_frame, GSIZE_TO_POINTER(frame_id));
  slot = std::make_unique<FrameBridge>();
  slot->frame = frame;
  slot->page_id = webkit_web_page_get_id(page);
  slot->document = g_next_document++;
  slot->local = frame_is_ours(frame);

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* factory = jsc_context_evaluate(context, corvantis::platform::kBridgeScript, -1);
  JSCValue* poster = jsc_value_new_function(
      context, nullptr, G_CALLBACK(&post), new Sender{frame_id, slot->document},
      [](gpointer data) { delete static_cast<Sender*>(data); }, G_TYPE_NONE, 2, G_TYPE_DOUBLE, G_TYPE_STRING);
  JSCValue* receive = jsc_value_is_function(factory)
                          ? jsc_value_function_call(factory, JSC_TYPE_VALUE, poster, G_TYPE_NONE)
                          : nullptr;
  if (receive && jsc_value_is_function(receive))
    slot->receive = receive;
  else if (receive)
    g_object_unref(receive);
  jsc_context_clear_exception(context);
  g_object_unref(poster);
  g_object_unref(factory);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  g_extension = extension;
  g_private_world = webkit_script_world_new();
  auto* data = const_cast<GVariant*>(user_data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) g_origin = g_variant_get_string(data, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(&on_window_object_cleared),
                   nullptr);
}
