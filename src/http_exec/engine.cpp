// The engine: one libcurl multi handle driven by one Boost.Asio event loop.
//
// libcurl tells us which sockets it wants watched and when its next timeout
// is due; asio waits for those and hands readiness back. Every multi and easy
// call happens on the loop's one thread, so no transfer needs a lock or a
// thread of its own. The loop is the engine's own rather than a strand on the
// shared runtime: the shared scheduler wakes a further worker for nearly every
// socket event, which cost about a quarter more time per small call.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <unordered_map>

#include "http_exec/detail.h"

namespace corvantis::http_exec::detail {

namespace asio = boost::asio;

namespace {

// Transfers may not take the process's last descriptors: replies, files and
// the other executors must keep working while streams fill the limit.
bool leaves_spare_descriptors(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  rlim_t spare = std::min<rlim_t>(64, limit.rlim_cur / 8);
  // Descriptors are handed out lowest first, so every number below `fd` is in use.
  return static_cast<rlim_t>(fd) + spare < limit.rlim_cur;
}

struct Socket {
  explicit Socket(asio::io_context& loop, int fd) : descriptor(loop, fd) {}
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

  asio::io_context loop_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<Driven*, std::shared_ptr<Driven>> active_;
  bool adding_ = false;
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
    slot = std::make_shared<Socket>(engine->loop_, fd);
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
    auto socket = std::make_shared<Socket>(engine->loop_, fd);
    socket->owned = false;
    it = engine->sockets_.emplace(fd, std::move(socket)).first;
  }
  it->second->wanted = what;
  engine->arm(it->second, fd);
  return 0;
}

void Engine::arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd) {
  watch(socket, fd, CURL_POLL_IN);
  watch(socket, fd, CURL_POLL_OUT);
}

void Engine::watch(const std::shared_ptr<Socket>& socket, curl_socket_t fd, int direction) {
  bool& pending = direction == CURL_POLL_IN ? socket->reading : socket->writing;
  if (!(socket->wanted & direction) || pending) return;
  pending = true;
  auto wait = direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                        : asio::posix::descriptor_base::wait_write;
  socket->descriptor.async_wait(wait, [this, socket, fd, direction](const boost::system::error_code& ec) {
    (direction == CURL_POLL_IN ? socket->reading : socket->writing) = false;
    if (socket->closed || ec) return;
    if (socket->wanted & direction) act(fd, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (!socket->closed) arm(socket, fd);
  });
}

int Engine::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* engine = static_cast<Engine*>(self);
  if (timeout_ms <= 0) {
    engine->timer_.cancel();
    // "At once" goes straight to the loop; a zero timer can lag behind the reactor.
    if (timeout_ms == 0 && !engine->adding_) asio::post(engine->loop_, [engine] { engine->act(CURL_SOCKET_TIMEOUT, 0); });
    return 0;
  }
  engine->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  engine->timer_.async_wait([engine](const boost::system::error_code& ec) {
    if (!ec) engine->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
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
