// The executor: one libcurl multi handle driven by one Boost.Asio event loop.
//
// libcurl tells us which sockets it wants watched and when its next timeout
// is due; asio waits for those and hands readiness back. Every multi and easy
// call happens on the loop's one thread, so no transfer needs a lock or a
// thread of its own. The loop is the engine's own rather than a strand on the
// shared runtime: the shared scheduler wakes a further worker for nearly every
// socket event, which cost about a quarter more time per small call.
// Redirects are followed here, hop by hop, rather than by libcurl: that is
// where the method rules, the scheme limit, the hop count and the removal of
// credentials on leaving the origin are enforced.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zlib.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/runtime.h"
#include "http_exec/ascii.h"
#include "http_exec/curl_failure.h"
#include "http_exec/http_exec.h"
#include "http_exec/timing.h"
#include "text/base64.h"
#include "text/unicode.h"
#include "url/url.h"

namespace corvantis::http_exec {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Bodies up to this size are encoded and handed over on the loop: cheaper
// than a hop to another thread, and short enough not to hold other transfers up.
constexpr std::size_t kInlineBody = 64 * 1024;

bool is_tchar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// A value may hold tab and anything from space up, except DEL: never CR/LF.
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
  });
}

using ascii::iequals;

using timing::tenths_ms;
using timing::whole_ms;

// A checked request, ready to be sent hop by hop.
struct Prepared {
  std::string method;
  url::Url url;
  std::vector<HttpHeader> headers;  // trimmed names, values untouched, user agent added
  std::string body;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  bool follow_redirects = true;
  bool verify_tls = true;
};

Result<Prepared> prepare(HttpRequest& request) {
  Prepared out;
  std::string method = text::to_upper(text::trim(request.method));
  if (!is_token(method)) return fail("Unsupported HTTP method " + text::quoted(request.method));
  out.method = std::move(method);

  auto parsed = url::parse(text::trim(request.url));
  if (!parsed) return fail("Invalid URL: " + parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail("Only http and https URLs can be sent, not " + parsed->scheme + ":");
  out.url = std::move(*parsed);

  out.timeout_ms = request.timeout_ms > 0 ? request.timeout_ms : kDefaultTimeoutMs;
  out.follow_redirects = !request.disable_redirects;
  out.verify_tls = !request.skip_tls_verification;

  auto body = text::base64_decode(request.body_base64);
  if (!body) return fail("The request body is not valid base64");
  out.body = std::move(*body);

  bool has_agent = false;
  for (auto& header : request.headers) {
    if (iequals(header.name, "user-agent")) has_agent = true;
    std::string_view name = text::trim(header.name);
    if (name.empty()) continue;
    // Nothing that could split or smuggle a header line reaches the wire.
    if (!is_token(name) || !is_header_value(header.value))
      return fail(describe_error({ClientFailure::Kind::builder, false, false, std::nullopt}));
    out.headers.push_back({std::string(name), std::move(header.value)});
  }
  if (!has_agent) out.headers.push_back({"User-Agent", std::string(kUserAgent)});
  return out;
}

bool env_empty(const char* name) {
  const char* value = std::getenv(name);
  return !value || !*value;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return iequals(h.name, name); });
}

void remove_headers(std::vector<HttpHeader>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.name, n); });
  });
}

class Transfer;

// Decodes a gzip-coded body piece by piece (several members in a row too).
// libcurl's own decoding would also take codings that were never asked for,
// and fail on ones it does not know.
class Gunzip {
 public:
  Gunzip() = default;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip() {
    if (started_) inflateEnd(&z_);
  }
  // Hands the decoded bytes to `keep` in pieces; false on bytes that are not
  // gzip. `keep` returns false to stop early.
  template <typename Keep>
  bool feed(std::string_view in, Keep&& keep) {
    if (!started_) {
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return false;
      started_ = true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another member follows.
        if (inflateReset(&z_) != Z_OK) return false;
        ended_ = false;
      }
      z_.next_out = out_;
      z_.avail_out = sizeof out_;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
      std::size_t produced = sizeof out_ - z_.avail_out;
      if (rc == Z_STREAM_END) ended_ = true;
      if (produced > 0 && !keep(std::string_view(reinterpret_cast<char*>(out_), produced))) return true;
      if (rc == Z_BUF_ERROR && produced == 0) return false;
    }
    return true;
  }
  // The body ended at the end of a member (or held nothing at all).
  bool complete() const { return !started_ || ended_; }

 private:
  z_stream z_{};
  Bytef out_[64 * 1024];
  bool started_ = false;
  bool ended_ = false;
};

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
  CURLM* multi() { return multi_; }

  // Starts the transfer at once rather than on a timer round trip.
  void add(CURL* easy) {
    adding_ = true;
    curl_multi_add_handle(multi_, easy);
    adding_ = false;
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  void remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }
  // Running transfers are owned here; everything else holds them weakly.
  void adopt(std::shared_ptr<Transfer> transfer) { active_.emplace(transfer.get(), std::move(transfer)); }
  void drop(Transfer* transfer) { active_.erase(transfer); }
  // Hands finished transfers to their owners; call after every multi action.
  void drain();

  static curl_socket_t open_socket(void* self, curlsocktype, struct curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t fd);

 private:
  Engine();
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  void arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd);
  void watch(const std::shared_ptr<Socket>& socket, curl_socket_t fd, int direction);
  void act(curl_socket_t fd, int mask);

  asio::io_context loop_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  bool adding_ = false;
};

// One call, from its first hop to its completion. Lives on the loop.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(Prepared prepared, std::optional<StreamControl> control, Done done)
      : p_(std::move(prepared)),
        control_(std::move(control)),
        done_(std::move(done)),
        deadline_timer_(Engine::instance().loop()) {}

  void start();

 private:
  void begin_hop();
  void end_hop();
  void on_cancel();
  void on_deadline();
  void on_done(CURLcode code);
  void fail_with(std::string message);
  void succeed();
  void release();
  void take_head();
  bool keep(std::string_view piece);
  bool follow(long code);
  Result<void> configure(CURL* easy);

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);

  friend class Engine;

  Prepared p_;
  std::optional<StreamControl> control_;
  Done done_;
  asio::steady_timer deadline_timer_;

  CURL* easy_ = nullptr;
  curl_slist* header_lines_ = nullptr;
  bool finished_ = false;
  unsigned redirects_ = 0;
  std::optional<url::Url> next_url_;
  std::optional<std::string> hop_failure_;

  Clock::time_point start_;
  Clock::duration wait_{};
  std::vector<std::pair<std::string, std::string>> block_;  // the head being received
  bool head_done_ = false;
  bool streaming_ = false;  // an event stream passed on as chunks
  std::uint16_t status_ = 0;
  std::string protocol_ = "HTTP/1.1";
  std::vector<HttpHeader> headers_;
  std::string body_;
  bool truncated_ = false;
  bool read_done_ = false;  // we ended the read ourselves (cap, HEAD)
  std::unique_ptr<Gunzip> gunzip_;  // the final response is gzip-coded
  bool undecodable_ = false;
  std::optional<bool> stream_stopped_;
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
    auto* transfer = static_cast<Transfer*>(owner);
    CURLcode code = message->data.result;
    // Keeps the transfer alive while it moves to its next hop or completes.
    auto self = transfer->shared_from_this();
    self->on_done(code);
  }
}

void Transfer::start() {
  Engine::instance().adopt(shared_from_this());
  start_ = Clock::now();
  // A time-out too large to add to now means no practical deadline.
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start_);
  if (p_.timeout_ms < static_cast<std::uint64_t>(room.count())) {
    deadline_timer_.expires_at(start_ + std::chrono::milliseconds(p_.timeout_ms));
    std::weak_ptr<Transfer> weak = weak_from_this();
    deadline_timer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_deadline();
    });
  }
  if (control_) {
    std::weak_ptr<Transfer> weak = weak_from_this();
    auto& loop = Engine::instance().loop();
    control_->cancel.watch([weak, &loop] {
      asio::post(loop, [weak] {
        if (auto self = weak.lock()) self->on_cancel();
      });
    });
  }
  begin_hop();
}

Result<void> Transfer::configure(CURL* easy) {
  auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(easy, option, value) == CURLE_OK; };
  std::string href = p_.url.href();
  // libcurl hands an HTTP/2 head over in pieces of at most one receive
  // buffer, and only the first piece comes with a socket event: the rest
  // would wait, with nothing to wake the transfer, until some timer runs it
  // again. A buffer of the largest size libcurl takes holds any head it accepts.
  bool ok = set(CURLOPT_URL, href.c_str()) && set(CURLOPT_BUFFERSIZE, long{CURL_MAX_READ_SIZE}) &&
            set(CURLOPT_PRIVATE, this) && set(CURLOPT_NOSIGNAL, 1L) &&
            set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_FOLLOWLOCATION, 0L) &&
            set(CURLOPT_FRESH_CONNECT, 1L) && set(CURLOPT_FORBID_REUSE, 1L) && set(CURLOPT_DNS_CACHE_TIMEOUT, 0L) &&
            set(CURLOPT_ACCEPT_ENCODING, "gzip") && set(CURLOPT_HTTP_CONTENT_DECODING, 0L) && set(CURLOPT_PATH_AS_IS, 1L) &&
            set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(CURLOPT_QUICK_EXIT, 1L) &&
            set(CURLOPT_SSL_VERIFYPEER, p_.verify_tls ? 1L : 0L) && set(CURLOPT_SSL_VERIFYHOST, p_.verify_tls ? 2L : 0L) &&
            set(CURLOPT_HEADERFUNCTION, &Transfer::on_header) && set(CURLOPT_HEADERDATA, this) &&
            set(CURLOPT_WRITEFUNCTION, &Transfer::on_body) && set(CURLOPT_WRITEDATA, this) &&
            set(CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket) &&
            set(CURLOPT_OPENSOCKETDATA, &Engine::instance()) &&
            set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket) &&
            set(CURLOPT_CLOSESOCKETDATA, &Engine::instance());
  // libcurl reads only the lower-case http_proxy (a guard for CGI programs,
  // where HTTP_PROXY can come from a request header); a desktop program
  // honours the upper-case spelling as well. no_proxy still applies.
  if (p_.url.scheme == "http" && env_empty("http_proxy")) {
    const char* upper = std::getenv("HTTP_PROXY");
    if (upper && *upper) ok = ok && set(CURLOPT_PROXY, upper);
  }

  // The method goes on the request line exactly; libcurl's own method
  // switching (POST on a body, HEAD without one) is pinned down here.
  const std::string& method = p_.method;
  bool with_body = !p_.body.empty();
  bool form_body = false;
  // A HEAD answer has no body, whatever its length says. With a body to send,
  // libcurl's no-body mode would drop ours, so the head ends such a call instead.
  if (method == "HEAD" && !with_body) ok = ok && set(CURLOPT_NOBODY, 1L);
  if (method == "GET" && !with_body) {
    ok = ok && set(CURLOPT_HTTPGET, 1L);
  } else if (with_body || method == "POST") {
    form_body = true;
    ok = ok && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p_.body.size())) &&
         set(CURLOPT_POSTFIELDS, p_.body.data());
  }
  if (method != "GET" && method != "POST" && (method != "HEAD" || with_body))
    ok = ok && set(CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "GET" && with_body) ok = ok && set(CURLOPT_CUSTOMREQUEST, "GET");

  std::vector<std::string> lines;
  for (const auto& header : p_.headers) {
    bool blank = ascii::trim_ows(header.value).empty();
    // "Name;" is how libcurl sends a header with an empty value; "Name:" would remove it.
    lines.push_back(blank ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!has_header(p_.headers, "Expect")) lines.emplace_back("Expect:");
  // libcurl would label every such body a form.
  if (form_body && !has_header(p_.headers, "Content-Type")) lines.emplace_back("Content-Type:");
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(header_lines_, line.c_str());
    if (!next) return fail("builder error");
    header_lines_ = next;
  }
  ok = ok && set(CURLOPT_HTTPHEADER, header_lines_);
  if (!ok) return fail("builder error");
  return {};
}

void Transfer::begin_hop() {
  block_.clear();
  easy_ = curl_easy_init();
  if (!easy_) return fail_with("Could not create the HTTP client: builder error");
  if (auto configured = configure(easy_); !configured)
    return fail_with("Could not create the HTTP client: " + configured.error());
  Engine::instance().add(easy_);
}

void Transfer::end_hop() {
  if (easy_) {
    Engine::instance().remove(easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (header_lines_) {
    curl_slist_free_all(header_lines_);
    header_lines_ = nullptr;
  }
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t length = size * count;
  if (t->head_done_) return length;  // trailers stay out of the headers
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // interim heads are not the response
      t->block_.clear();
      return length;
    }
    if (t->follow(code)) return 0;  // abort this hop; on_done starts the next
    if (t->hop_failure_) return 0;
    t->take_head();
    if (t->p_.method == "HEAD") {
      t->read_done_ = true;
      return 0;
    }
    return length;
  }
  if (line.starts_with("HTTP/")) {
    t->block_.clear();
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->block_.empty()) {
    auto& value = t->block_.back().second;
    auto rest = line.find_first_not_of(" \t");
    if (rest != std::string_view::npos) {
      if (!value.empty()) value += ' ';
      value.append(line.substr(rest));
    }
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view value = ascii::trim_ows(line.substr(colon + 1));
  // Names and values become text; bytes that are not UTF-8 turn into U+FFFD.
  t->block_.emplace_back(text::lossy_utf8(ascii::to_lower(line.substr(0, colon))), std::string(value));
  return length;
}

bool Transfer::follow(long code) {
  if (!p_.follow_redirects) return false;
  if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return false;
  auto location = std::find_if(block_.begin(), block_.end(), [](const auto& h) { return h.first == "location"; });
  if (location == block_.end()) return false;
  auto target = url::parse(text::lossy_utf8(location->second), &p_.url);
  // Not followed: a Location that does not parse, or leads outside http and https.
  if (!target || (target->scheme != "http" && target->scheme != "https")) return false;
  if (redirects_ >= kRedirectLimit) {
    hop_failure_ = describe_error({ClientFailure::Kind::redirect, false, false, p_.url.href()});
    return false;
  }
  next_url_ = std::move(*target);
  return true;
}

void Transfer::take_head() {
  head_done_ = true;
  wait_ = Clock::now() - start_;
  long code = 0, version = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
  status_ = static_cast<std::uint16_t>(code);
  protocol_ = protocol_label(version);

  // One entry per value; all values of a name together, names by first appearance.
  std::unordered_map<std::string, std::vector<std::string>> values;
  std::vector<std::string> order;
  for (auto& [name, value] : block_) {
    auto [it, fresh] = values.try_emplace(name);
    if (fresh) order.push_back(name);
    it->second.push_back(text::lossy_utf8(value));
  }
  for (const auto& name : order)
    for (auto& value : values[name]) headers_.push_back({name, std::move(value)});
  block_.clear();

  if (control_ && is_event_stream(headers_)) {
    streaming_ = true;
    stream_stopped_ = false;
    deadline_timer_.cancel();  // an event stream may run past the time-out
  }
  // Only a body in gzip alone is decoded; any other coding comes as sent.
  std::vector<std::string> codings;
  for (const auto& h : headers_) {
    if (h.name != "content-encoding") continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view token = ascii::trim_ows(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (!token.empty()) codings.push_back(ascii::to_lower(token));
    }
  }
  if (codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip")) gunzip_ = std::make_unique<Gunzip>();

  if (!streaming_) {
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) body_.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, kBodyCap)));
  }
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t length = size * count;
  if (!t->head_done_) t->take_head();
  std::string_view piece(data, length);
  if (!t->gunzip_) {
    t->keep(piece);
  } else if (!t->gunzip_->feed(piece, [t](std::string_view decoded) { return t->keep(decoded); })) {
    t->undecodable_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // The rest of an oversized body is never read.
  return t->truncated_ ? CURL_WRITEFUNC_ERROR : length;
}

bool Transfer::keep(std::string_view piece) {
  size_t room = kBodyCap - body_.size();
  size_t taken = std::min(room, piece.size());
  if (taken > 0) {
    body_.append(piece.data(), taken);
    if (streaming_ && control_ && control_->on_chunk) {
      HttpStreamChunk chunk{text::base64_encode(piece.substr(0, taken)), whole_ms(Clock::now() - start_)};
      control_->on_chunk(std::move(chunk));
    }
  }
  if (piece.size() > room) {
    truncated_ = true;
    read_done_ = true;
    return false;
  }
  return true;
}

void Transfer::on_done(CURLcode code) {
  if (finished_) return;
  if (next_url_) {
    // Leaving the origin drops the credentials for the rest of the chain.
    if (next_url_->origin() != p_.url.origin())
      remove_headers(p_.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    bool to_get = ((status == 301 || status == 302) && p_.method == "POST") ||
                  (status == 303 && p_.method != "GET" && p_.method != "HEAD");
    if (to_get) {
      p_.method = "GET";
      p_.body.clear();
      remove_headers(p_.headers, {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location",
                                  "Content-Length", "Transfer-Encoding"});
    }
    end_hop();
    p_.url = std::move(*next_url_);
    next_url_.reset();
    ++redirects_;
    begin_hop();
    return;
  }
  if (hop_failure_) return fail_with(std::move(*hop_failure_));
  if (code == CURLE_OK && gunzip_ && !gunzip_->complete()) undecodable_ = true;  // cut off inside the gzip data
  if (undecodable_) return fail_with(describe_error({ClientFailure::Kind::decode, false, false, std::nullopt}));
  if (code == CURLE_OK || read_done_) return succeed();
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  curl_off_t connected = 0;
  curl_easy_getinfo(easy_, p_.url.scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
  fail_with(describe_error(curl_failure(code, os_errno, connected != 0, head_done_, p_.url.href())));
}

void Transfer::on_cancel() {
  if (finished_) return;
  if (streaming_) {
    stream_stopped_ = true;
    return succeed();
  }
  fail_with("The request was cancelled");
}

void Transfer::on_deadline() {
  if (finished_ || streaming_) return;
  fail_with("The request timed out");
}

void Transfer::release() {
  finished_ = true;
  end_hop();
  deadline_timer_.cancel();
  // The chunk callback (and the channel it owns) and the receiver go before
  // the caller sees the result.
  control_.reset();
  Engine::instance().drop(this);  // every caller holds its own reference
}

void Transfer::fail_with(std::string message) {
  release();
  body_.clear();
  headers_.clear();
  auto done = std::move(done_);
  done(fail(std::move(message)));
}

void Transfer::succeed() {
  auto total = Clock::now() - start_;
  release();
  HttpResponse response;
  response.status_code = status_;
  response.status = status_text(status_);
  response.headers = std::move(headers_);
  response.duration_ms = whole_ms(total);
  response.truncated = truncated_;
  response.timings.wait_ms = tenths_ms(wait_);
  response.timings.download_ms = tenths_ms(total > wait_ ? total - wait_ : Clock::duration::zero());
  response.timings.total_ms = tenths_ms(total);
  response.timings.protocol = protocol_;
  response.timings.coarse = true;
  response.stream_stopped = stream_stopped_;
  auto done = std::move(done_);
  if (body_.size() <= kInlineBody) {
    response.body_base64 = text::base64_encode(body_);
    std::string().swap(body_);
    return done(std::move(response));
  }
  // Encoding a large body is kept off the loop the other transfers share.
  asio::post(Runtime::instance().context(),
             [done = std::move(done), response = std::move(response), body = std::move(body_)]() mutable {
               response.body_base64 = text::base64_encode(body);
               std::string().swap(body);
               done(std::move(response));
             });
}

void finish_early(std::optional<StreamControl> control, Done done, std::string message) {
  control.reset();
  done(fail(std::move(message)));
}

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL's default provider serves every TLS client; a second set-up
    // attempt by another library is harmless and its failure is ignored.
    OPENSSL_init_ssl(0, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

void execute_with(HttpRequest request, std::optional<StreamControl> control, Done done) {
  install_crypto_provider();
  auto prepared = prepare(request);
  if (!prepared) return finish_early(std::move(control), std::move(done), std::move(prepared).error());
  auto transfer = std::make_shared<Transfer>(std::move(*prepared), std::move(control), std::move(done));
  asio::post(Engine::instance().loop(), [transfer] { transfer->start(); });
}

void execute(HttpRequest request, Done done) { execute_with(std::move(request), std::nullopt, std::move(done)); }

}  // namespace corvantis::http_exec
