// The framework's core: documents and pages, the reply handle, events and
// their listeners, the application's calls, and building and running it.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

#include "base/runtime.h"
#include "platform/detail.h"

namespace corvantis::platform {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
constexpr std::string_view kFetchCommand = "plugin:__CHANNEL__|fetch";

std::string quoted_json(std::string_view text) { return to_text(std::string(text)); }

// A channel the page created; numbers its messages and ends when the last
// native reference goes.
class PageChannel final : public Channel {
 public:
  PageChannel(Backend& backend, std::shared_ptr<Page> page, std::shared_ptr<Document> document, std::uint32_t id)
      : backend_(backend), page_(std::move(page)), document_(std::move(document)), id_(id) {}
  ~PageChannel() override {
    std::lock_guard lock(mutex_);
    backend_.channel_end(page_, document_, id_, next_);
  }

  bool send(std::string json_text) override {
    if (document_->gone()) return false;
    // The lock keeps numbering and queueing in one order.
    std::lock_guard lock(mutex_);
    backend_.channel_message(page_, document_, id_, next_++, std::move(json_text));
    return true;
  }

  std::uint64_t on_page_gone(std::function<void()> callback) override { return document_->on_gone(std::move(callback)); }
  void forget_page_gone(std::uint64_t registration) override { document_->forget(registration); }

 private:
  Backend& backend_;
  std::shared_ptr<Page> page_;
  std::shared_ptr<Document> document_;
  std::uint32_t id_;
  std::mutex mutex_;
  std::uint64_t next_ = 0;
};

}  // namespace

struct Reply::State {
  Sink sink;
  PiecesSink pieces;
  std::atomic<bool> used{false};

  // Answers through `write`, once. A reply that cannot be built or written
  // for want of memory gives way to the sentence that says so; where not even
  // that can be written the call stays unanswered. Nothing leaves here.
  template <class Write>
  void answer(Write&& write) noexcept {
    if (used.exchange(true) || !sink) return;
    try {
      return write();
    } catch (const std::bad_alloc&) {
    } catch (...) {
      return;
    }
    try {
      sink(false, quoted_json(kNoMemory));
    } catch (...) {
    }
  }

  ~State() {
    answer([this] { sink(false, quoted_json("The command ended without a reply")); });
  }
};

Reply::Reply(Sink sink, PiecesSink pieces) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->pieces = std::move(pieces);
}

void Reply::resolve_pieces(std::string head, std::string middle, std::string tail) const {
  if (!state_) return;
  state_->answer([&] {
    if (state_->pieces) return state_->pieces(std::move(head), std::move(middle), std::move(tail));
    head.reserve(head.size() + middle.size() + tail.size());
    head += middle;
    head += tail;
    state_->sink(true, std::move(head));
  });
}

void Reply::resolve(std::string json_text) const {
  if (state_) state_->answer([&] { state_->sink(true, std::move(json_text)); });
}

void Reply::reject(std::string json_text) const {
  if (state_) state_->answer([&] { state_->sink(false, std::move(json_text)); });
}

void Reply::reject_message(std::string_view message) const {
  if (state_) state_->answer([&] { state_->sink(false, quoted_json(message)); });
}

void Reply::reject_for_memory() const { reject_message(kNoMemory); }

bool Reply::answered() const { return !state_ || state_->used.load(); }

Result<std::uint32_t> parse_channel_reference(std::string_view text) {
  auto invalid = [&] {
    return fail("invalid channel reference " + quoted_json(text) + ", expected \"__CHANNEL__:\" followed by a channel number");
  };
  if (!text.starts_with(kChannelPrefix)) return invalid();
  std::string_view digits = text.substr(kChannelPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return invalid();
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid();
  return id;
}

bool Document::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

std::uint64_t Document::on_gone(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!gone_) return callbacks_.add(std::move(callback));
  }
  callback();
  return 0;
}

void Document::forget(std::uint64_t registration) {
  std::lock_guard lock(mutex_);
  callbacks_.remove(registration);
}

void Document::mark_gone() {
  NumberedCallbacks::Callbacks callbacks;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    gone_ = true;
    callbacks = callbacks_.take_all();
    stored_.clear();
  }
  for (auto& [registration, callback] : callbacks) callback();
}

std::uint64_t Document::store(std::string json_text) {
  std::lock_guard lock(mutex_);
  stored_.emplace(next_key_, std::move(json_text));
  return next_key_++;
}

std::optional<std::string> Document::take(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto it = stored_.find(key);
  if (it == stored_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  stored_.erase(it);
  return text;
}

std::shared_ptr<Document> Page::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

void Page::replace_document() {
  std::shared_ptr<Document> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(document_, std::make_shared<Document>());
  }
  old->mark_gone();
}

void Page::close() { document()->mark_gone(); }

std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::optional<std::uint64_t> unsigned_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

App::App(Context context, Mode mode, std::vector<std::string> args)
    : context_(std::move(context)), mode_(mode), args_(std::move(args)), impl_(std::make_unique<Impl>()) {
  // Blocks of 16 MiB and more (a large body's base64, a reply) are mapped on
  // their own and go back to the system when freed; smaller ones, such as each
  // transfer's receive buffer, are reused from the heap. glibc would otherwise
  // raise this threshold at the first large free and keep such blocks.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
}

App::~App() = default;

std::string App::config_dir() const { return user_config_dir() + "/" + context_.identifier; }

std::string App::data_dir() const { return user_data_dir() + "/" + context_.identifier; }

void App::emit(std::string_view event, std::string payload_json) { impl_->emit({}, event, payload_json); }

void App::emit_to(std::string_view target, std::string_view event, std::string payload_json) {
  impl_->emit(target, event, payload_json);
}

namespace {

bool gone(const std::weak_ptr<Document>& weak) {
  auto document = weak.lock();
  return !document || document->gone();
}

bool aimed_at(const Page& page, std::string_view target) {
  return target.empty() || page.window_label() == target || page.label() == target;
}

}  // namespace

void App::Impl::remove_listener(const ListenerPlace& place) {
  auto& bucket = place.bucket->second;
  if (bucket.emitting > 0) {
    bucket.marked.emplace_back(place.list, place.node);
    place.node->removed = true;
  }
  listener_places.erase(place.node->id);
  if (bucket.emitting == 0) place.list->erase(place.node);
}

void App::Impl::drop_gone(Buckets::value_type& bucket) {
  auto& pages = bucket.second.pages;
  for (auto it = pages.begin(); it != pages.end();) {
    auto next = std::next(it);
    if (!it->removed && gone(it->document)) remove_listener({&bucket, &pages, it});
    it = next;
  }
  bucket.second.sweep_at = std::max<std::size_t>(16, 2 * pages.size());
}

void App::Impl::settle(Buckets::value_type& bucket) {
  auto& [event, listeners_of] = bucket;
  if (listeners_of.emitting > 0) return;
  for (auto& [list, node] : listeners_of.marked) list->erase(node);
  listeners_of.marked.clear();
  // The key goes with its bucket: erased through a copy.
  if (listeners_of.natives.empty() && listeners_of.pages.empty()) listeners.erase(std::string(event));
}

void App::Impl::emit(std::string_view target, std::string_view event, const std::string& payload_json) {
  backend->event_emitted(target, event, payload_json);
  std::unique_lock lock(listeners_mutex);
  auto found = listeners.find(std::string(event));
  if (found == listeners.end()) return;
  auto& bucket = *found;
  // However the walk ends, the lock is held again and the bucket settled.
  struct Walk {
    Impl& impl;
    std::unique_lock<std::mutex>& lock;
    Buckets::value_type& bucket;
    ~Walk() {
      if (!lock.owns_lock()) lock.lock();
      --bucket.second.emitting;
      impl.settle(bucket);
    }
  } walk{*this, lock, bucket};
  ++bucket.second.emitting;

  // Visits the listeners there are now; the lock is let go while one is served.
  auto visit = [&](ListenerList& list, auto&& serve) {
    if (list.empty()) return;
    for (auto it = list.begin(), last = std::prev(list.end());; ++it) {
      if (!it->removed) serve(it);
      if (it == last) return;
    }
  };
  if (target.empty())
    visit(bucket.second.natives, [&](ListenerList::iterator it) {
      lock.unlock();
      it->native(payload_json);
      lock.lock();
    });
  if (!backend->delivers_to_page_listeners()) return;
  visit(bucket.second.pages, [&](ListenerList::iterator it) {
    if (gone(it->document)) return remove_listener({&bucket, &bucket.second.pages, it});
    auto page = it->page.lock();
    if (!page || !aimed_at(*page, target)) return;
    auto callback = it->handler, id = it->id;
    lock.unlock();
    backend->deliver_event(page, event, callback, id, payload_json);
    lock.lock();
  });
}

std::uint64_t App::Impl::add_listener(std::string event, Listener listener) {
  std::lock_guard lock(listeners_mutex);
  auto id = listener.id = next_listener++;
  auto& bucket = *listeners.try_emplace(std::move(event)).first;
  auto& list = listener.native ? bucket.second.natives : bucket.second.pages;
  // A page that reloads listens again under the same names; its old
  // listeners must not pile up under an event that is never emitted.
  if (&list == &bucket.second.pages && list.size() >= bucket.second.sweep_at) drop_gone(bucket);
  list.push_back(std::move(listener));
  listener_places.emplace(id, ListenerPlace{&bucket, &list, std::prev(list.end())});
  return id;
}

std::uint64_t App::Impl::listen_page(const Call& call, std::string event, std::uint64_t callback) {
  return add_listener(std::move(event), {0, nullptr, call.page, call.page ? call.page->document() : nullptr, callback});
}

std::uint64_t App::listen(std::string event, EventHandler handler) {
  return impl_->add_listener(std::move(event), {0, std::move(handler), {}, {}, 0});
}

void App::unlisten(std::uint64_t id) {
  std::lock_guard lock(impl_->listeners_mutex);
  auto found = impl_->listener_places.find(id);
  if (found == impl_->listener_places.end()) return;
  auto place = found->second;
  impl_->remove_listener(place);
  impl_->settle(*place.bucket);
}

void App::run_on_main_thread(std::function<void()> task) { impl_->backend->post(std::move(task)); }

std::shared_ptr<Channel> App::channel(const Call& call, std::uint32_t id) {
  auto page = call.page ? call.page : std::make_shared<Page>(call.window_label, call.window_label);
  return std::make_shared<PageChannel>(*impl_->backend, page, page->document(), id);
}

void App::exit(int status) { impl_->backend->quit(status); }

void App::exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void App::restart() {
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The program image itself, not whatever argv[0] now names on PATH.
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

Plugin* App::plugin(std::string_view name) const {
  for (auto& p : impl_->plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

std::vector<std::string> App::window_labels() const { return impl_->backend->window_labels(); }

void App::bring_forward(std::string_view label) { impl_->backend->bring_forward(label); }

void App::invoke(Call call) {
  call.app = this;
  if (context_.access) {
    auto allowed = context_.access(call.command, call.window_label, call.local_content);
    if (!allowed) {
      call.reply.reject_message(allowed.error());
      return;
    }
  }
  std::string_view name = call.command;
  if (!name.starts_with("plugin:")) {
    if (!impl_->handler || !impl_->handler(call)) call.reply.reject_message(not_found(call.command));
    return;
  }
  if (name == kFetchCommand) {
    auto key = Args(call).value("key");
    std::optional<std::string> text;
    auto number = key ? unsigned_value(**key) : std::nullopt;
    if (number && call.page) text = call.page->document()->take(*number);
    if (text)
      call.reply.resolve(std::move(*text));
    else
      call.reply.reject_message("No channel data under that key");
    return;
  }
  std::string_view rest = name.substr(7);
  auto bar = rest.find('|');
  if (bar != std::string_view::npos) {
    std::string_view group = rest.substr(0, bar), command = rest.substr(bar + 1);
    for (auto* list : {&impl_->core, &impl_->plugins})
      for (auto& p : *list)
        if (p->name() == group && p->handle(command, call)) return;
  }
  call.reply.reject_message(not_found(call.command));
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<int> Builder::run(Context context, Mode mode, std::vector<std::string> args) {
  CORVANTIS_TRY(home_dir());
  // The runtime's threads start with the program, not with a first large
  // call that may come when memory is short.
  try {
    Runtime::instance();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  // The application lives as long as the process: tasks still running when
  // the loop ends may reply through it while the process winds down.
  App& app = *new App(std::move(context), mode, std::move(args));
  auto& impl = AppInternals::of(app);
  if (mode == Mode::headless) {
    impl.backend = make_headless_backend();
  } else {
    auto window = make_window_backend();
    if (!window) return window.failure();
    impl.backend = std::move(*window);
  }
  impl.core = core_plugins();
  impl.handler = std::move(handler_);
  impl.plugins = std::move(plugins_);
  for (auto& p : impl.plugins) {
    auto it = app.context().plugin_settings.find(p->name());
    static const nlohmann::json none;
    auto initialised = p->initialize(app, it == app.context().plugin_settings.end() ? none : it->second);
    if (!initialised) return fail("plugin " + p->name() + " failed to initialize: " + initialised.error());
  }
  if (setup_) CORVANTIS_TRY(setup_(app));
  return impl.backend->run(app);
}

std::string program_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace corvantis::platform
