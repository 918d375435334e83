// The engine: one libcurl multi handle driven by one Boost.Asio event loop.
//
// libcurl tells us which sockets it wants watched and when its next timeout
// is due; asio waits for those and hands readiness back. Every multi and easy
// call happens in a step that holds the engine's lock: on the loop's one
// thread, or on the thread that starts a call while the loop waits, so that
// starting a call wakes no thread. The loop is the engine's own rather than a
// strand on the shared runtime: the shared scheduler wakes a further worker
// for nearly every socket event, which cost about a quarter more time per
// small call.
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http_exec/detail.h"

namespace corvantis::http_exec::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using engine::Step;

// This thread runs an engine step.
thread_local bool inside_step = false;

// Transfers may not take the process's last descriptors: replies, files and
// the other executors must keep working while streams fill the limit.
bool leaves_spare_descriptors(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  rlim_t spare = std::min<rlim_t>(64, limit.rlim_cur / 8);
  // Descriptors are handed out lowest first, so every number below `fd` is in use.
  return static_cast<rlim_t>(fd) + spare < limit.rlim_cur;
}

// A socket is given to the reactor only when it is first watched: an
// unconnected one would wake the loop at once with a hang-up.
struct Socket {
  explicit Socket(asio::io_context& loop) : descriptor(loop) {}
  // libcurl closes its sockets itself; asio only watches them.
  ~Socket() {
    if (descriptor.is_open()) descriptor.release();
  }
  void forget() {
    closed = true;
    if (descriptor.is_open()) descriptor.release();
  }
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_* bits
  bool reading = false;
  bool writing = false;
  bool closed = false;
  bool owned = true;  // opened through our open-socket callback
};

class Engine {
 public:
  static Engine& instance() {
    // Leaked: transfers may still finish while statics are destroyed at exit.
    static Engine* engine = new Engine;
    return *engine;
  }

  asio::io_context& loop() { return loop_; }
  std::mutex& lock() { return mutex_; }

  // Runs `start` here when no step runs, with the loop's thread left asleep:
  // the watches its sockets want are set only once it is done, after a
  // connection that is up already (as on loopback) has had its request sent.
  bool begin_here(const std::function<void()>& start);

  // Starts the transfer at once rather than on a timer round trip.
  void add(CURL* easy) {
    adding_ = true;
    curl_multi_add_handle(multi_, easy);
    adding_ = false;
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  void remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }
  void adopt(std::shared_ptr<Driven> call) { active_.emplace(call.get(), std::move(call)); }
  void drop(Driven* call) { active_.erase(call); }

  static curl_socket_t open_socket(void* self, curlsocktype, struct curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t fd);

 private:
  Engine();
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  void arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd);
  void watch(const std::shared_ptr<Socket>& socket, curl_socket_t fd, int direction);
  void act(curl_socket_t fd, int mask);
  // Hands finished transfers to their owners; called after every multi action.
  void drain();
  // libcurl's timeout is kept here and the timer only moved earlier, so that
  // the timeouts each call sets and clears again cost no timer change.
  void set_due(Clock::time_point due);
  void arm_timer(Clock::time_point at);
  void on_timer_fired();
  void settle();

  std::mutex mutex_;
  asio::io_context loop_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> due_;    // libcurl's timeout
  std::optional<Clock::time_point> armed_;  // what timer_ waits for
  std::uint64_t timer_round_ = 0;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<Driven*, std::shared_ptr<Driven>> active_;
  bool adding_ = false;
  // In a step off the loop: sockets to watch once it ends, and a timeout due at once.
  bool deferring_ = false;
  std::vector<curl_socket_t> deferred_;
  bool due_now_ = false;
};

Engine::Engine() : loop_(1), timer_(loop_) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  guard_.emplace(asio::make_work_guard(loop_));
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "http-engine");
    // A handler that throws (memory exhausted) must not end the loop for every other call.
    for (;;) {
      try {
        loop_.run();
        return;
      } catch (...) {
      }
    }
  });
}

curl_socket_t Engine::open_socket(void* self, curlsocktype, struct curl_sockaddr* address) {
  auto* engine = static_cast<Engine*>(self);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (!leaves_spare_descriptors(fd)) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  try {
    auto& slot = engine->sockets_[fd];
    if (slot) slot->forget();  // a number libcurl closed without telling us
    slot = std::make_shared<Socket>(engine->loop_);
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Engine::close_socket(void* self, curl_socket_t fd) {
  auto* engine = static_cast<Engine*>(self);
  auto it = engine->sockets_.find(fd);
  if (it != engine->sockets_.end()) {
    it->second->forget();
    engine->sockets_.erase(it);
  }
  return ::close(fd);
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* engine = static_cast<Engine*>(self);
  auto it = engine->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != engine->sockets_.end()) {
      it->second->wanted = 0;
      // Sockets libcurl made itself (the resolver's wake-up pair) are not ours to keep.
      if (!it->second->owned) {
        it->second->forget();
        engine->sockets_.erase(it);
      }
    }
    return 0;
  }
  if (it == engine->sockets_.end()) {
    auto socket = std::make_shared<Socket>(engine->loop_);
    socket->owned = false;
    it = engine->sockets_.emplace(fd, std::move(socket)).first;
  }
  it->second->wanted = what;
  if (engine->deferring_) {
    engine->deferred_.push_back(fd);
    return 0;
  }
  engine->arm(it->second, fd);
  return 0;
}

void Engine::arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd) {
  watch(socket, fd, CURL_POLL_IN);
  watch(socket, fd, CURL_POLL_OUT);
}

void Engine::watch(const std::shared_ptr<Socket>& socket, curl_socket_t fd, int direction) {
  bool& pending = direction == CURL_POLL_IN ? socket->reading : socket->writing;
  if (!(socket->wanted & direction) || pending || socket->closed) return;
  if (!socket->descriptor.is_open()) {
    boost::system::error_code ec;
    socket->descriptor.assign(fd, ec);
    if (ec) {
      // A socket the reactor refuses fails its transfer, from outside libcurl.
      asio::post(loop_, [this, socket, fd] {
        Step step;
        if (!socket->closed) act(fd, CURL_CSELECT_ERR);
      });
      return;
    }
  }
  pending = true;
  auto wait = direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                        : asio::posix::descriptor_base::wait_write;
  socket->descriptor.async_wait(wait, [this, socket, fd, direction](const boost::system::error_code& ec) {
    Step step;
    (direction == CURL_POLL_IN ? socket->reading : socket->writing) = false;
    if (socket->closed || ec) return;
    if (socket->wanted & direction) act(fd, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (!socket->closed) arm(socket, fd);
  });
}

int Engine::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* engine = static_cast<Engine*>(self);
  if (timeout_ms < 0) {
    engine->due_.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    engine->due_.reset();
    if (engine->adding_) return 0;
    if (engine->deferring_) {
      engine->due_now_ = true;
      return 0;
    }
    // "At once" goes straight to the loop; a zero timer can lag behind the reactor.
    asio::post(engine->loop_, [engine] {
      Step step;
      engine->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  engine->set_due(Clock::now() + std::chrono::milliseconds(timeout_ms));
  return 0;
}

void Engine::set_due(Clock::time_point due) {
  due_ = due;
  // A timer that fires earlier looks again then.
  if (armed_ && *armed_ <= due) return;
  arm_timer(due);
}

void Engine::arm_timer(Clock::time_point at) {
  armed_ = at;
  auto round = ++timer_round_;
  timer_.expires_at(at);
  timer_.async_wait([this, round](const boost::system::error_code& ec) {
    if (ec) return;
    Step step;
    if (round == timer_round_) on_timer_fired();
  });
}

void Engine::on_timer_fired() {
  armed_.reset();
  if (!due_) return;
  if (*due_ > Clock::now()) return arm_timer(*due_);
  due_.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
}

bool Engine::begin_here(const std::function<void()>& start) {
  if (inside_step || !mutex_.try_lock()) return false;
  std::lock_guard hold(mutex_, std::adopt_lock);
  inside_step = true;
  deferring_ = true;
  // As on the loop, a start that throws (memory exhausted) ends only itself.
  try {
    start();
  } catch (...) {
  }
  try {
    settle();
  } catch (...) {
  }
  deferring_ = false;
  inside_step = false;
  return true;
}

void Engine::settle() {
  if (due_now_) {
    due_now_ = false;
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  auto connecting = deferred_;
  for (curl_socket_t fd : connecting) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || !(it->second->wanted & CURL_POLL_OUT)) continue;
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT)) act(fd, CURL_CSELECT_OUT);
  }
  deferring_ = false;
  auto watched = std::move(deferred_);
  deferred_.clear();
  for (curl_socket_t fd : watched)
    if (auto it = sockets_.find(fd); it != sockets_.end()) arm(it->second, fd);
  if (due_now_) {
    due_now_ = false;
    asio::post(loop_, [this] {
      Step step;
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }
}

void Engine::act(curl_socket_t fd, int mask) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, mask, &running);
  drain();
}

void Engine::drain() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    auto it = active_.find(static_cast<Driven*>(owner));
    if (it == active_.end()) continue;
    CURLcode code = message->data.result;
    // Keeps the call alive while it moves to its next hop or completes.
    auto call = it->second;
    call->on_done(code);
  }
}

}  // namespace

namespace engine {

asio::io_context& loop() { return Engine::instance().loop(); }

Step::Step() : hold_(Engine::instance().lock()) { inside_step = true; }
Step::~Step() { inside_step = false; }

void begin(std::function<void()> start) {
  auto& engine = Engine::instance();
  if (engine.begin_here(start)) return;
  asio::post(engine.loop(), [start = std::move(start)] {
    Step step;
    start();
  });
}

void post(std::function<void()> work) {
  asio::post(Engine::instance().loop(), [work = std::move(work)] {
    Step step;
    work();
  });
}

bool watch_sockets(CURL* easy) {
  auto* self = &Engine::instance();
  return curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, self) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, self) == CURLE_OK;
}

void add(CURL* easy) { Engine::instance().add(easy); }
void remove(CURL* easy) { Engine::instance().remove(easy); }
void adopt(std::shared_ptr<Driven> call) { Engine::instance().adopt(std::move(call)); }
void drop(Driven* call) { Engine::instance().drop(call); }

}  // namespace engine

}  // namespace corvantis::http_exec::detail
