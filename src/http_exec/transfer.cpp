// A call's transfer: its hops with the redirects between them, the reading
// of each head and body, and the result assembled at the end.
//
// Redirects are followed here, hop by hop, rather than by libcurl: that is
// where the method rules, the scheme limit, the hop count and the removal of
// credentials on leaving the origin are enforced.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <unordered_map>

#include "base/crypto.h"
#include "base/runtime.h"
#include "base/timeouts.h"
#include "http_exec/detail.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace corvantis::http_exec {

namespace detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Results with bodies up to this size are handed over on the loop: cheaper
// than a hop to another thread. A larger one goes to a runtime worker, so that
// writing its reply out never holds the other transfers up.
constexpr std::size_t kInlineBody = 64 * 1024;
// A same-origin HTTP/1.1 redirect's own body is read to its end, so that its
// connection can carry the next hop, when its length is given and at most
// this; otherwise the next hop opens a connection of its own.
constexpr std::size_t kRedirectBodyDrain = 64 * 1024;
// libcurl keeps at most 128 KiB of an HTTP/2 head's lines; the rest takes the
// blank line that ends them.
constexpr long kReceiveBuffer = 129 * 1024;

using timing::tenths_ms;
using timing::whole_ms;

bool env_empty(const char* name) {
  const char* value = std::getenv(name);
  return !value || !*value;
}

// One call, from its first hop to its completion. Lives on the loop.
class Transfer final : public Driven, public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(Prepared prepared, std::optional<StreamControl> control, Done done)
      : p_(std::move(prepared)),
        control_(std::move(control)),
        done_(std::move(done)),
        deadline_timer_(engine::loop()) {}

  void start();
  void on_done(CURLcode code) override;
  // Ends a transfer that never started.
  void abandon(std::string message);

 private:
  void begin_hop();
  void end_hop();
  void on_cancel();
  void on_deadline();
  void fail_with(std::string message);
  void succeed();
  HttpResponse respond(Clock::duration total);
  void release();
  struct ClosesAfter {
    Transfer* transfer;
    ~ClosesAfter();
  };
  void take_head();
  bool keep(std::string_view piece);
  void clear_body();
  bool follow(long code);
  bool drains_for_reuse() const;
  bool configure(CURL* easy);

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  size_t take_header_line(std::string_view line);
  static size_t on_body(char* data, size_t size, size_t count, void* self);

  Prepared p_;
  std::optional<StreamControl> control_;
  Done done_;
  asio::steady_timer deadline_timer_;

  // The call's own connection pool: same-origin hops reuse a connection, and
  // its cleanup closes them all when the call ends; no other call sees them.
  CURLSH* connections_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_lines_ = nullptr;
  bool draining_ = false;  // reading a redirect's body only to reuse its connection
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
  text::Base64Encoder body_base64_;  // the reply's base64 is the body's only copy
  std::size_t body_size_ = 0;  // decoded bytes kept, against the cap
  bool truncated_ = false;
  bool read_done_ = false;  // we ended the read ourselves (cap, HEAD, a stopped stream)
  std::unique_ptr<Gunzip> gunzip_;  // the final response is gzip-coded
  bool undecodable_ = false;
  std::optional<bool> stream_stopped_;
};

void Transfer::start() {
  engine::adopt(shared_from_this());
  start_ = Clock::now();
  // A time-out too large to add to now means no practical deadline.
  if (auto deadline = deadline_after<Clock>(start_, p_.timeout_ms)) {
    deadline_timer_.expires_at(*deadline);
    std::weak_ptr<Transfer> weak = weak_from_this();
    deadline_timer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      engine::Step step;
      if (auto self = weak.lock()) self->on_deadline();
    });
  }
  if (control_) {
    std::weak_ptr<Transfer> weak = weak_from_this();
    control_->cancel.watch([weak] {
      engine::post([weak] {
        if (auto self = weak.lock()) self->on_cancel();
      });
    });
  }
  begin_hop();
}

bool Transfer::configure(CURL* easy) {
  auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(easy, option, value) == CURLE_OK; };
  std::string href = p_.url.href();
  // libcurl hands an HTTP/2 head over in pieces of at most one receive
  // buffer, and only the first piece comes with a socket event: the rest
  // would wait, with nothing to wake the transfer, until some timer runs it
  // again (driving the socket once more does not reach them). A buffer that
  // takes the most libcurl keeps of such a head holds any head it accepts.
  bool ok = set(CURLOPT_URL, href.c_str()) && set(CURLOPT_BUFFERSIZE, kReceiveBuffer) &&
            set(CURLOPT_PRIVATE, static_cast<Driven*>(this)) && set(CURLOPT_NOSIGNAL, 1L) &&
            set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_FOLLOWLOCATION, 0L) &&
            set(CURLOPT_SHARE, connections_) && set(CURLOPT_DNS_CACHE_TIMEOUT, 0L) &&
            set(CURLOPT_ACCEPT_ENCODING, "gzip") && set(CURLOPT_HTTP_CONTENT_DECODING, 0L) && set(CURLOPT_PATH_AS_IS, 1L) &&
            set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(CURLOPT_QUICK_EXIT, 1L) &&
            set(CURLOPT_SSL_VERIFYPEER, p_.verify_tls ? 1L : 0L) && set(CURLOPT_SSL_VERIFYHOST, p_.verify_tls ? 2L : 0L) &&
            set(CURLOPT_HEADERFUNCTION, &Transfer::on_header) && set(CURLOPT_HEADERDATA, this) &&
            set(CURLOPT_WRITEFUNCTION, &Transfer::on_body) && set(CURLOPT_WRITEDATA, this) &&
            engine::watch_sockets(easy);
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
    if (!next) return false;
    header_lines_ = next;
  }
  return ok && set(CURLOPT_HTTPHEADER, header_lines_);
}

void Transfer::begin_hop() {
  block_.clear();
  draining_ = false;
  if (!connections_) {
    connections_ = curl_share_init();
    if (!connections_ || curl_share_setopt(connections_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
      return fail_with(client_not_created());
  }
  easy_ = curl_easy_init();
  if (!easy_ || !configure(easy_)) return fail_with(client_not_created());
  engine::add(easy_);
}

void Transfer::end_hop() {
  if (easy_) {
    engine::remove(easy_);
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
  // Nothing may unwind through libcurl.
  try {
    return t->take_header_line(std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    t->hop_failure_ = out_of_memory();
    return 0;
  }
}

size_t Transfer::take_header_line(std::string_view line) {
  size_t length = line.size();
  if (head_done_ || draining_) return length;  // trailers stay out of the headers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // interim heads are not the response
      block_.clear();
      return length;
    }
    if (follow(code)) {
      // on_done starts the next hop. Ending a hop early resets only its stream
      // over HTTP/2, but closes an HTTP/1.1 connection: there a small body of
      // known length is read first when the next hop goes to the same origin.
      draining_ = drains_for_reuse();
      return draining_ ? length : 0;
    }
    if (hop_failure_) return 0;
    take_head();
    if (p_.method == "HEAD") {
      read_done_ = true;
      return 0;
    }
    return length;
  }
  if (line.starts_with("HTTP/")) {
    block_.clear();
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !block_.empty()) {
    auto& value = block_.back().second;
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
  block_.emplace_back(text::lossy_utf8(ascii::to_lower(line.substr(0, colon))), std::string(value));
  return length;
}

bool Transfer::drains_for_reuse() const {
  if (p_.method == "HEAD" || next_url_->origin() != p_.url.origin()) return false;
  long version = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return version < CURL_HTTP_VERSION_2_0 && length >= 0 && static_cast<std::size_t>(length) <= kRedirectBodyDrain;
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
  if (gzip_alone(headers_)) gunzip_ = std::make_unique<Gunzip>();

  if (!streaming_) {
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) body_base64_.expect(static_cast<std::size_t>(std::min<curl_off_t>(length, kBodyCap)));
  }
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t length = size * count;
  if (t->draining_) return length;
  std::string_view piece(data, length);
  // Nothing may unwind through libcurl: memory that cannot be had ends the call.
  try {
    if (!t->head_done_) t->take_head();
    if (!t->gunzip_) {
      t->keep(piece);
    } else if (!t->gunzip_->feed(piece, [t](std::string_view decoded) { return t->keep(decoded); })) {
      t->undecodable_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (const std::bad_alloc&) {
    t->hop_failure_ = out_of_memory();
    return CURL_WRITEFUNC_ERROR;
  }
  // The rest of an oversized or stopped body is never read.
  return t->read_done_ ? CURL_WRITEFUNC_ERROR : length;
}

bool Transfer::keep(std::string_view piece) {
  size_t room = kBodyCap - body_size_;
  size_t taken = std::min(room, piece.size());
  if (taken > 0) {
    std::string_view kept = piece.substr(0, taken);
    body_base64_.append(kept);
    body_size_ += taken;
    if (streaming_ && control_ && control_->on_chunk) {
      HttpStreamChunk chunk{text::base64_encode(kept), whole_ms(Clock::now() - start_)};
      control_->on_chunk(std::move(chunk));
    }
    // A cancel raised meanwhile (the chunk callback's own reader may have
    // stalled) stops the stream here: libcurl would otherwise go on through
    // all it can read in this pass, megabytes of body for nobody.
    if (streaming_ && control_ && control_->cancel.cancelled()) {
      stream_stopped_ = true;
      read_done_ = true;
      return false;
    }
  }
  if (piece.size() > room) {
    truncated_ = true;
    read_done_ = true;
    return false;
  }
  return true;
}

void Transfer::clear_body() {
  body_base64_.clear();
  body_size_ = 0;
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
  fail_with(transfer_failure(code, os_errno, connected != 0, head_done_, p_.url.href()));
}

void Transfer::on_cancel() {
  if (finished_) return;
  if (streaming_) {
    stream_stopped_ = true;
    return succeed();
  }
  fail_with(cancelled());
}

void Transfer::on_deadline() {
  if (finished_ || streaming_) return;
  fail_with(timed_out());
}

void Transfer::release() {
  finished_ = true;
  end_hop();
  deadline_timer_.cancel();
  // The chunk callback (and the channel it owns) and the receiver go before
  // the caller sees the result.
  control_.reset();
  engine::drop(this);  // every caller holds its own reference
}

// The caller is answered before the call's connections close: closing one
// sends its peer the end and wakes it, which the answer need not wait for.
Transfer::ClosesAfter::~ClosesAfter() {
  if (transfer->connections_) {
    curl_share_cleanup(transfer->connections_);
    transfer->connections_ = nullptr;
  }
}

void Transfer::fail_with(std::string message) {
  ClosesAfter closes{this};
  release();
  clear_body();
  headers_.clear();
  auto done = std::move(done_);
  done(fail(std::move(message)));
}

void Transfer::succeed() {
  auto total = Clock::now() - start_;
  ClosesAfter closes{this};
  release();
  auto done = std::move(done_);
  std::optional<HttpResponse> response;
  try {
    response = respond(total);
  } catch (const std::bad_alloc&) {
    clear_body();
    return done(fail(out_of_memory()));
  }
  if (response->body_base64.size() <= kInlineBody) return done(std::move(*response));
  std::shared_ptr<Done> owner;
  try {
    owner = std::make_shared<Done>(std::move(done));
    asio::post(Runtime::instance().context(),
               [owner, response = std::move(*response)]() mutable { (*owner)(std::move(response)); });
  } catch (const std::bad_alloc&) {
    (owner ? *owner : done)(fail(out_of_memory()));
  }
}

HttpResponse Transfer::respond(Clock::duration total) {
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
  response.body_base64 = body_base64_.finish();
  clear_body();
  return response;
}

void Transfer::abandon(std::string message) {
  control_.reset();
  auto done = std::move(done_);
  done(fail(std::move(message)));
}

void finish_early(std::optional<StreamControl> control, Done done, std::string message) {
  control.reset();
  done(fail(std::move(message)));
}

}  // namespace

}  // namespace detail

void execute_with(HttpRequest request, std::optional<StreamControl> control, Done done) {
  install_crypto_provider();
  auto prepared = detail::prepare(request);
  if (!prepared) return detail::finish_early(std::move(control), std::move(done), std::move(prepared).error());
  std::shared_ptr<detail::Transfer> transfer;
  try {
    // The engine starts with the first call: if it cannot, nothing is moved yet.
    detail::engine::loop();
    transfer = std::make_shared<detail::Transfer>(std::move(*prepared), std::move(control), std::move(done));
    detail::engine::begin([transfer] { transfer->start(); });
  } catch (const std::exception& error) {
    // Memory, or the engine's thread, could not be had. Whatever was not
    // moved in yet goes with the transfer or stays here.
    std::string message = dynamic_cast<const std::bad_alloc*>(&error) ? detail::out_of_memory()
                                                                       : detail::engine_not_started(error.what());
    if (transfer) return transfer->abandon(std::move(message));
    return detail::finish_early(std::move(control), std::move(done), std::move(message));
  }
}

void execute(HttpRequest request, Done done) { execute_with(std::move(request), std::nullopt, std::move(done)); }

}  // namespace corvantis::http_exec
