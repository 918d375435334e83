/*
 * Runs an HTTP/1.1 server, plain or over TLS, whose built-in routes give tests redirects, delays,
 * event streams, trailers and other special answers. An accept thread starts one
 * LoopbackConnection thread per socket; that thread parses a request from its buffer, records it,
 * looks up a handler and calls it with an Exchange, through which the handler writes bytes back.
 * The loop repeats until keep-alive ends, a write fails or the server stops. One server mutex
 * guards the routes, the recorded requests and the connection list, and also backs the condition
 * variables for waiting tests and sleeping handlers. The destructor sets the stop flag, wakes
 * every kind of wait and joins the threads before closing the listener.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/ports.h"
#include "url/url.h"

namespace corvantis::test {
namespace {

// A request head larger than this is refused; no test sends one.
constexpr std::size_t kMaxHeadBytes = 1 << 20;
// Bulk bodies go out in blocks of about 1 MiB; a multiple of the pattern's period.
constexpr std::size_t kPatternPeriod = 251;
// 251 * 4177 = 1048427 bytes, just under 1 MiB.
constexpr std::size_t kBlockBytes = kPatternPeriod * 4177;
// Event-stream pieces of "/sse-bytes/<n>".
constexpr std::size_t kSseBytesPiece = 64 * 1024;
// Pause between the pieces of "/sse", and the tick of "/sse-forever".
constexpr int kSsePauseMs = 30;
constexpr int kForeverTickMs = 20;
// How long a closing connection waits for the peer to finish sending, so a
// close with unread bytes does not turn into a reset that eats our response.
constexpr int kLingerMs = 1000;

// Ends the whole test program. Prints both errno and OpenSSL's error queue, since either may hold
// the cause.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "loopback server: %s: %s\n", what, std::strerror(errno));
  ERR_print_errors_fp(stderr);
  std::abort();
}

bool iequals(std::string_view a, std::string_view b) {
  // The four-iterator form of equal also compares lengths, so a prefix does not match. Only ASCII
  // letters are folded, whatever the locale.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class Int>
std::optional<Int> parse_number(std::string_view text, int base = 10) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be the number: "", "12x", " 12", "+12" and values too large for Int all
  // give nullopt. A minus sign passes only for signed types.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Form decoding: "+" is a space, then the URL's own percent decoding.
std::string form_decode(std::string_view s) {
  std::string plus_as_space(s);
  // Must happen before percent decoding, or an encoded plus would turn into a space too: "a+b%2Bc"
  // becomes "a b+c".
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return url::percent_decode(plus_as_space);
}

const std::string& pattern_block() {
  // The extra period lets a full block start at any phase of the pattern: the largest start, 250,
  // plus kBlockBytes still lies inside. Built on first use and then shared by the connection
  // threads.
  static const std::string block = byte_pattern(kBlockBytes + kPatternPeriod);
  return block;
}

const std::string& gzip_body() {
  static const std::string body = [] {
    z_stream z{};
    // 15 window bits + 16 asks zlib for a gzip wrapper rather than a zlib one.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
    // deflateBound gives the largest size the output can take, so a single deflate call with
    // Z_FINISH must reach the end; the string is then cut to the real size.
    std::string out(deflateBound(&z, kGzipText.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kGzipText.data()));
    z.avail_in = static_cast<uInt>(kGzipText.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }();
  return body;
}

std::string event_stream_head() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         "Transfer-Encoding: chunked\r\n\r\n";
}

void bad_request(Exchange& ex, std::string_view why) {
  ex.respond(400, "Bad Request", {{"Content-Type", "text/plain"}}, std::string(why) + "\n");
}

// The number after `prefix` in the request path, or a 400 answer.
template <class Int>
std::optional<Int> path_number(Exchange& ex, std::string_view prefix) {
  // The route table matched `prefix` already, so the path is at least that long. On nullopt the
  // 400 has been sent and the caller just returns.
  std::string path = ex.request.path();
  auto n = parse_number<Int>(std::string_view(path).substr(prefix.size()));
  if (!n) bad_request(ex, "expected a number after " + std::string(prefix));
  return n;
}

// Writes bytes [offset, offset + n) of the byte pattern in big blocks.
bool write_pattern(Exchange& ex, std::size_t offset, std::size_t n) {
  const std::string& block = pattern_block();
  while (n > 0) {
    std::size_t len = std::min(n, kBlockBytes);
    // A full block is a whole number of periods, so later blocks start at the same phase. For
    // 3000000 bytes the writes are 1048427, 1048427 and 903146.
    if (!ex.write(std::string_view(block).substr(offset % kPatternPeriod, len))) return false;
    offset += len;
    n -= len;
  }
  return true;
}

void route_status(Exchange& ex) {
  auto code = path_number<int>(ex, "/status/");
  if (!code) return;
  // Keeps the status line at three digits.
  if (*code < 100 || *code > 999) return bad_request(ex, "status out of range");
  std::string line = "HTTP/1.1 " + std::to_string(*code) + " " + std::string(standard_reason(*code)) + "\r\n";
  // These statuses carry no body, so they get no Content-Length either.
  if (*code < 200 || *code == 204 || *code == 304) {
    ex.write(line + "\r\n");
    return;
  }
  ex.respond(*code, standard_reason(*code), {{"Content-Type", "text/plain"}}, "status " + std::to_string(*code) + "\n");
}

void route_redirect(Exchange& ex) {
  // Parsed as unsigned, so "/redirect/-1" gets a 400. A start of 3 takes three redirects before
  // "done".
  auto n = path_number<unsigned>(ex, "/redirect/");
  if (!n) return;
  if (*n == 0) {
    ex.respond(200, "OK", {{"Content-Type", "text/plain"}}, "done");
    return;
  }
  ex.respond(302, "Found", {{"Location", "/redirect/" + std::to_string(*n - 1)}}, "");
}

void route_redirect_to(Exchange& ex) {
  // query() has decoded the value, so Location carries the plain URL.
  auto url = ex.request.query("url");
  if (!url || url->empty()) return bad_request(ex, "url is required");
  int code = 302;
  if (auto given = ex.request.query("code")) {
    auto parsed = parse_number<int>(*given);
    if (!parsed || *parsed < 300 || *parsed > 399) return bad_request(ex, "code must be 3xx");
    code = *parsed;
  }
  ex.respond(code, standard_reason(code), {{"Location", *url}}, "");
}

void route_bytes(Exchange& ex) {
  auto n = path_number<std::size_t>(ex, "/bytes/");
  if (!n) return;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(*n) + "\r\n\r\n";
  // HEAD gets the Content-Length of the body it would have had, and no body.
  if (!ex.write(head) || ex.request.method == "HEAD") return;
  write_pattern(ex, 0, *n);
}

void route_delay_head(Exchange& ex) {
  auto ms = path_number<int>(ex, "/delay-head/");
  // sleep() is false when the server is stopping; nothing is written then.
  if (!ms || !ex.sleep(*ms)) return;
  ex.respond(200, "OK", {{"Content-Type", "text/plain"}}, "delayed");
}

void route_delay_body(Exchange& ex) {
  auto ms = path_number<int>(ex, "/delay-body/");
  if (!ms) return;
  // The head, promising the 7 bytes of "delayed", goes out before the pause, so a client has its
  // status while the body is still missing.
  if (!ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n") || !ex.sleep(*ms)) return;
  ex.write("delayed");
}

void route_sse(Exchange& ex) {
  if (!ex.write(event_stream_head())) return;
  for (std::size_t i = 0; i < kSsePieces.size(); ++i) {
    // The pause, and one write per chunk, keep the pieces apart in time, so a client can see them
    // arrive one by one.
    if (i > 0 && !ex.sleep(kSsePauseMs)) return;
    if (!ex.write_chunk(kSsePieces[i])) return;
  }
  // A pause in which nothing arrives before the end.
  if (!ex.sleep(kSsePauseMs)) return;
  ex.write("0\r\n\r\n");
}

void route_sse_forever(Exchange& ex) {
  if (!ex.write(event_stream_head())) return;
  for (unsigned long tick = 0;; ++tick) {
    // Writing to a peer that has just closed can still succeed, because the kernel takes the
    // bytes; asking connected() first notices the close sooner. The stream has no end of its own.
    if (!ex.connected() || !ex.write_chunk("data: tick " + std::to_string(tick) + "\n\n")) return;
    if (!ex.sleep(kForeverTickMs)) return;
  }
}

void route_sse_bytes(Exchange& ex) {
  auto n = path_number<std::size_t>(ex, "/sse-bytes/");
  if (!n || !ex.write(event_stream_head())) return;
  const std::string& block = pattern_block();
  for (std::size_t offset = 0; offset < *n;) {
    std::size_t len = std::min(*n - offset, kSseBytesPiece);
    // 65536 is no multiple of 251, so the phase moves on by 25 with each full piece: chunks start
    // at 0, 25, 50 and so on, and the joined body is one unbroken pattern.
    if (!ex.write_chunk(std::string_view(block).substr(offset % kPatternPeriod, len))) return;
    offset += len;
  }
  ex.write("0\r\n\r\n");
}

void route_not_found(Exchange& ex) { ex.respond(404, "Not Found", {{"Content-Type", "text/plain"}}, "not found\n"); }

// Consulted by route() only after the exact paths, in table order, so the first matching prefix
// wins.
struct PrefixRoute {
  std::string_view prefix;
  void (*handler)(Exchange&);
};
constexpr PrefixRoute kPrefixRoutes[] = {
    {"/status/", route_status},         {"/redirect/", route_redirect},       {"/bytes/", route_bytes},
    {"/delay-head/", route_delay_head}, {"/delay-body/", route_delay_body}, {"/sse-bytes/", route_sse_bytes},
};

std::map<std::string, Handler> default_routes() {
  std::map<std::string, Handler> routes;
  routes["/reason"] = [](Exchange& ex) { ex.respond(200, "All Good", {{"Content-Type", "text/plain"}}, "fine"); };
  routes["/echo"] = [](Exchange& ex) {
    // The answer's body is the request exactly as received, head and chunk framing included.
    ex.respond(200, "OK", {{"Content-Type", "application/octet-stream"}}, ex.request.raw);
  };
  routes["/redirect-to"] = route_redirect_to;
  routes["/gzip"] = [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}, gzip_body());
  };
  // The two Set-Cookie fields are kept apart by another header, so merging or dropping repeats
  // becomes visible.
  routes["/cookies"] = [](Exchange& ex) {
    ex.respond(200, "OK",
               {{"Set-Cookie", std::string(kCookies[0])},
                {"X-Custom", std::string(kCustomValue)},
                {"Set-Cookie", std::string(kCookies[1])},
                {"Content-Type", "text/plain"}},
               "cookies");
  };
  routes["/non-utf8"] = [](Exchange& ex) {
    ex.respond(200, "OK", {{"X-Bytes", std::string(kNonUtf8Value)}, {"Content-Type", "text/plain"}}, "bytes");
  };
  routes["/continue"] = [](Exchange& ex) {
    // A complete interim head, ended by its own empty line; the final answer follows as a second
    // head.
    if (!ex.write("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n")) return;
    ex.respond(200, "OK", {{"Content-Type", "text/plain"}}, "continued");
  };
  routes["/trailers"] = [](Exchange& ex) {
    std::string_view body = kTrailersBody;
    std::size_t half = body.size() / 2;
    if (!ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                  "Trailer: X-Trailer\r\n\r\n") ||
        !ex.write_chunk(body.substr(0, half)) || !ex.write_chunk(body.substr(half)))
      return;
    // Trailer fields go between the zero-size chunk and the empty line that ends the message.
    ex.write("0\r\nX-Trailer: " + std::string(kTrailerValue) + "\r\n\r\n");
  };
  routes["/sse"] = route_sse;
  routes["/sse-forever"] = route_sse_forever;
  // respond() leaves the body out for HEAD but still announces kHeadOnlyLength.
  routes["/head-only"] = [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/plain"}}, std::string(kHeadOnlyLength, 'h'));
  };
  return routes;
}

void ignore_sigpipe() {
  // A peer that goes away mid-write must fail the write, not kill the test;
  // OpenSSL writes to its socket without MSG_NOSIGNAL.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::string sse_body() {
  // What a client of "/sse" holds once the chunk framing is removed.
  std::string out;
  for (auto piece : kSsePieces) out += piece;
  return out;
}

std::string byte_pattern(std::size_t n, std::size_t offset) {
  std::string out(n, '\0');
  // Each byte is its position modulo 251, so a block can be checked from its offset alone: offset
  // 250 and n = 3 give 250, 0, 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((offset + i) % kPatternPeriod);
  return out;
}

std::string_view standard_reason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// Without a '?' find gives npos, and substr then takes the whole target. Percent escapes stay as
// sent.
std::string Request::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> Request::query(std::string_view name) const {
  auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // Names are decoded before comparing, and the first match wins: "x=1&x=2" gives "1" for x.
    // Only the first '=' splits, so a value may contain more of them. "x" and "x=" both give an
    // empty string, unlike an absent name, which gives nullopt.
    if (form_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The first match, or null. The pointer leads into this Request and lives no longer than its
// header list.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

// Repeated fields stay separate and in the order sent, rather than joined with commas.
std::vector<std::string> Request::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers)
    if (iequals(h.name, name)) values.push_back(h.value);
  return values;
}

struct LoopbackHttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// One accepted socket and the thread that serves it.
class LoopbackConnection {
 public:
  // Takes over `fd`; the destructor closes it.
  LoopbackConnection(LoopbackHttpServer& server, int fd) : server_(server), fd_(fd) {}
  ~LoopbackConnection() {
    if (ssl_) SSL_free(ssl_);
    close_fd();
  }

  void start() {
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), kConnectionThreadName.data());
      run();
      // Set as the thread's last act, so reap_finished() can join without waiting for a client.
      done_ = true;
    });
  }
  bool done() const { return done_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // From the server's destructor: wakes any blocking read or write.
  void interrupt() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  bool send(std::string_view bytes) {
    // Once a write has failed or end() has run, later writes fail at once without touching the
    // socket.
    if (broken_ || server_.stopping_) return false;
    while (!bytes.empty()) {
      std::size_t written = 0;
      if (ssl_) {
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) return fail();
      } else {
        // A plain socket may take only part of the bytes; the loop goes on with the rest.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail();
        written = static_cast<std::size_t>(n);
      }
      bytes.remove_prefix(written);
    }
    return true;
  }

  bool peer_present() const {
    if (broken_ || server_.stopping_ || fd_ < 0) return false;
    // POLLRDHUP is reported only if asked for, unlike the error flags tested below. The timeout of
    // 0 makes this a glance, not a wait.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
    if (p.revents & POLLIN) {
      char c;
      // POLLIN is raised at end of stream too, where recv gives 0. Peeking leaves a pipelined
      // request in place for read_more().
      if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    }
    return true;
  }

  void end() {
    // A handler may already have closed the exchange when finish() calls this again.
    if (ended_) return;
    ended_ = true;
    // close_notify only on a healthy session; OpenSSL forbids it after a fatal error.
    if (ssl_ && secured_ && !broken_) SSL_shutdown(ssl_);
    // Makes later writes fail and run() leave its loop. Only the sending side is shut below, so
    // finish() can still read what the peer sends.
    broken_ = true;
    ::shutdown(fd_, SHUT_WR);
  }

  bool pause(int ms) {
    std::unique_lock lock(server_.mutex_);
    // True when the full time passed, false when the server stops. The destructor sets stopping_
    // under this same mutex, so its notification cannot slip between the check and the wait.
    return !server_.stopped_cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return server_.stopping_.load(); });
  }

 private:
  bool fail() {
    broken_ = true;
    return false;
  }

  // Appends what the peer sends next to buf_; false at its end or on failure.
  bool read_more() {
    char chunk[64 * 1024];
    for (;;) {
      if (server_.stopping_) return false;
      if (ssl_) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) != 1) return false;
        buf_.append(chunk, n);
        return true;
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  // The end of the line that starts at `from` (the index of its CR), reading as needed.
  std::optional<std::size_t> line_end(std::size_t from) {
    for (;;) {
      auto crlf = buf_.find("\r\n", from);
      if (crlf != std::string::npos) return crlf;
      // The limit counts from `from`, so a long body before this line does not use it up.
      if (buf_.size() - from > kMaxHeadBytes || !read_more()) return std::nullopt;
    }
  }

  // Waits until buf_ holds n bytes in total, not n more.
  bool have(std::size_t n) {
    while (buf_.size() < n)
      if (!read_more()) return false;
    return true;
  }

  // Reads one request; nullopt when the peer closed or its body could not be read.
  std::optional<Request> read_request() {
    // Stray empty lines before a request line are allowed and skipped.
    for (;;) {
      if (buf_.empty() && !read_more()) return std::nullopt;
      if (buf_.starts_with("\r\n")) {
        buf_.erase(0, 2);
      } else if (buf_ == "\r") {
        // A lone CR may be the first half of an empty line; the next byte decides.
        if (!read_more()) return std::nullopt;
      } else {
        break;
      }
    }
    std::size_t head_end;
    for (;;) {
      head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
      if (buf_.size() > kMaxHeadBytes || !read_more()) return std::nullopt;
    }
    Request req;
    // These views point into buf_, which the next read may move. Everything needed from them is
    // copied into `req` before more is read.
    std::string_view head = std::string_view(buf_).substr(0, head_end);
    auto first = head.find("\r\n");
    std::string_view line = head.substr(0, first);
    auto sp1 = line.find(' ');
    // Splitting at the first and last space keeps spaces inside the target: "GET /a b HTTP/1.1"
    // has the target "/a b". With a single space both positions agree, and the head counts as
    // malformed.
    auto sp2 = line.rfind(' ');
    malformed_ = sp1 == std::string_view::npos || sp2 == sp1;
    if (!malformed_) {
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      req.version = line.substr(sp2 + 1);
    }
    std::string_view rest = first == std::string_view::npos ? std::string_view() : head.substr(first + 2);
    while (!rest.empty() && !malformed_) {
      auto eol = rest.find("\r\n");
      std::string_view field = rest.substr(0, eol);
      // The first colon splits, so values may contain colons. The name is kept exactly as sent.
      auto colon = field.find(':');
      malformed_ = colon == std::string_view::npos;
      if (malformed_) break;
      req.headers.push_back({std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1)))});
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 2);
    }
    if (malformed_) {
      // Kept so a test can see what a faulty client put on the wire; the body
      // cannot be delimited, so the connection ends after the 400.
      req.raw = buf_.substr(0, head_end + 4);
      return req;
    }

    // pos walks over the body while buf_ stays whole, so that `raw` can be cut from it at the end.
    std::size_t pos = head_end + 4;
    const std::string* te = req.header("Transfer-Encoding");
    bool chunked = te && te->find("chunked") != std::string::npos;
    const std::string* length = req.header("Content-Length");
    const std::string* expect = req.header("Expect");
    // A client that has already sent part of its body is not waiting for leave, so it gets no
    // interim answer.
    if (expect && iequals(*expect, "100-continue") && buf_.size() == pos) send("HTTP/1.1 100 Continue\r\n\r\n");

    // Chunked framing takes precedence over a Content-Length.
    if (chunked) {
      for (;;) {
        auto eol = line_end(pos);
        if (!eol) return std::nullopt;
        std::string_view size_field = std::string_view(buf_).substr(pos, *eol - pos);
        // Drops a chunk extension: for "5;a=b" the size is 5. pos then passes the size line, the 5
        // bytes and their CRLF.
        size_field = trim(size_field.substr(0, size_field.find(';')));
        auto size = parse_number<std::size_t>(size_field, 16);
        if (!size) return std::nullopt;
        pos = *eol + 2;
        if (*size == 0) break;
        if (!have(pos + *size + 2)) return std::nullopt;
        req.body.append(buf_, pos, *size);
        pos += *size + 2;
      }
      // Trailer fields, up to the empty line.
      for (;;) {
        auto eol = line_end(pos);
        if (!eol) return std::nullopt;
        // The CR sits right at pos, so the line is empty. Trailer fields are kept only in `raw`.
        bool empty = *eol == pos;
        pos = *eol + 2;
        if (empty) break;
      }
    } else if (length) {
      auto n = parse_number<std::size_t>(trim(*length));
      if (!n || !have(pos + *n)) return std::nullopt;
      req.body = buf_.substr(pos, *n);
      pos += *n;
    }
    req.raw = buf_.substr(0, pos);
    // Removes just this request; bytes of a pipelined next one stay for the following call.
    buf_.erase(0, pos);
    return req;
  }

  void run() {
    if (server_.tls_) {
      ssl_ = SSL_new(server_.tls_->ctx);
      if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
        // A client that rejects the certificate ends here; nothing to answer.
        ERR_clear_error();
        return finish();
      }
      // end() sends close_notify only with this set, because SSL_shutdown is not allowed before
      // the handshake is done.
      secured_ = true;
    }
    for (;;) {
      auto request = read_request();
      if (!request) break;
      // Recorded before the handler runs, so a test that has its answer finds the request in
      // requests().
      server_.record(*request);
      Exchange exchange(*request, *this);
      if (malformed_) {
        bad_request(exchange, "malformed request head");
        break;
      }
      server_.route(request->path())(exchange);
      if (!exchange.keep_alive_ || broken_ || server_.stopping_) break;
    }
    finish();
  }

  // Half-closes and lets the peer finish, so it reads our answer before the socket goes.
  void finish() {
    end();
    char sink[4096];
    // At most 20 rounds, each either 50 ms of silence or one read of up to 4096 bytes, so a peer
    // that keeps sending cannot hold the thread. Under TLS the bytes are drained undecrypted,
    // since their content no longer matters.
    for (int waited = 0; waited < kLingerMs && !server_.stopping_; waited += 50) {
      pollfd p{fd_, POLLIN, 50};
      int ready = ::poll(&p, 1, 50);
      if (ready < 0) break;
      if (ready == 0) continue;
      if (::recv(fd_, sink, sizeof sink, 0) <= 0) break;
    }
    ERR_clear_error();
  }

  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  LoopbackHttpServer& server_;
  int fd_;
  SSL* ssl_ = nullptr;
  // Bytes received but not yet consumed; kept from one request to the next.
  std::string buf_;
  bool secured_ = false;
  bool malformed_ = false;  // the request just read has a head that is not HTTP
  // No more writing: set by a failed write and by end(). Used by the connection's own thread
  // alone, unlike done_, which the accept thread reads.
  bool broken_ = false;
  bool ended_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool Exchange::write(std::string_view bytes) { return connection_.send(bytes); }

bool Exchange::respond(int status, std::string_view reason, const std::vector<Header>& headers,
                       std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& h : headers) head += h.name + ": " + h.value + "\r\n";
  // Added here for every answer, so handlers leave it out of `headers`.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (request.method == "HEAD") return write(head);
  // Small answers go out in one write so the peer sees head and body together.
  if (body.size() <= 64 * 1024) return write(head + std::string(body));
  return write(head) && write(body);
}

bool Exchange::write_chunk(std::string_view body) {
  // A chunk of size 0 would end the body, so an empty piece is skipped and counts as written.
  if (body.empty()) return true;
  char size[32];
  // Chunk sizes are hexadecimal: 255 bytes are announced as "ff".
  int n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  std::string framed(size, static_cast<std::size_t>(n));
  framed += body;
  framed += "\r\n";
  return write(framed);
}

bool Exchange::sleep(int ms) { return connection_.pause(ms); }

void Exchange::close() { connection_.end(); }

bool Exchange::connected() const { return connection_.peer_present(); }

LoopbackHttpServer::LoopbackHttpServer() { start(); }

LoopbackHttpServer::LoopbackHttpServer(const TlsIdentity& identity) : tls_(std::make_unique<Tls>()) {
  tls_->ctx = server_context(identity);
  start();
}

void LoopbackHttpServer::start() {
  ignore_sigpipe();
  // Filled before the accept thread exists, so no lock is needed yet.
  routes_ = default_routes();
  listen_fd_ = listen_loopback(port_);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) die("pipe2");
  acceptor_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), kAcceptThreadName.data());
    accept_loop();
  });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    // Flag and interrupts share one lock with accept_loop's insertion: a new connection is either
    // in the list and interrupted here, or its socket meets stopping_ and is closed.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& c : connections_) c->interrupt();
  }
  stopped_cv_.notify_all();
  char wake = 1;
  // The accept thread polls without a timeout; this byte wakes it.
  [[maybe_unused]] auto ignored = ::write(wake_pipe_[1], &wake, 1);
  acceptor_.join();
  // No new connection can appear now; the ones left were interrupted above.
  for (auto& c : connections_) c->join();
  connections_.clear();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void LoopbackHttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[1].revents || stopping_) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Finished connections are collected when the next one arrives, or by the destructor, so their
    // sockets may stay open until then.
    reap_finished();
    ++accepted_;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Added and started under the lock, so the destructor does not meet a connection whose thread
    // has yet to be created.
    auto& c = connections_.emplace_back(std::make_unique<LoopbackConnection>(*this, fd));
    c->start();
  }
}

void LoopbackHttpServer::reap_finished() {
  std::list<std::unique_ptr<LoopbackConnection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before the splice, which moves the node into `finished`; stepping from `it`
      // afterwards would walk that list instead.
      auto next = std::next(it);
      if ((*it)->done()) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  // Joining, and closing the sockets when `finished` goes away, happen outside the lock, so other
  // connections can record and route meanwhile.
  for (auto& c : finished) c->join();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Request> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Request> LoopbackHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // On timeout the result may hold fewer than n requests, so callers check its size.
  recorded_cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  return requests_;
}

void LoopbackHttpServer::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LoopbackHttpServer::on(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(handler);
}

Handler LoopbackHttpServer::route(const std::string& path) const {
  {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the handler runs without the lock; under it, a handler calling sleep() or
    // on() would lock the same mutex twice.
    if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  }
  for (const auto& r : kPrefixRoutes)
    if (path.starts_with(r.prefix)) return r.handler;
  return route_not_found;
}

void LoopbackHttpServer::record(const Request& request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  recorded_cv_.notify_all();
}

}  // namespace corvantis::test
