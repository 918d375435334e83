// The executor beside bare libcurl, against the same loopback peer in the
// same process: per-call cost, a 20 MiB body, event-stream piece latency,
// cancel latency, what 2000 open streams and 400 calls that announce 20 MiB
// cost in threads, memory and address space, and a chain of ten same-origin
// redirects over HTTP/2 with TLS (also, with the streams and the 20 MiB body,
// through the whole program's headless pipe when it is built).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "floor/floor.h"
#include "http_exec/http_exec.h"
#include "json/reader.h"
#ifdef CORVANTIS_BINARY_DIR
#include "program.h"
#endif
#include "support/http2_server.h"
#include "support/http_server.h"
#include "support/tls.h"
#include "text/base64.h"

namespace {

using namespace corvantis;
using namespace corvantis::http_exec;
using Clock = std::chrono::steady_clock;
using bench::bare_curl;
using bench::clear_proxy_env;

// The program fixes glibc's mmap threshold (platform's App); so does this
// process, or a figure would hang on what the benchmarks before it left in
// the allocator.
const bool kProgramAllocator = [] { return ::mallopt(M_MMAP_THRESHOLD, 16 << 20) == 1; }();

// With 200 events at least 2 ms apart, one pass over the stream lasts 0.4 s or more, and the three
// iterations registered below give up to 600 samples.
constexpr int kPieces = 200;
constexpr int kPieceGapMs = 2;

// Sender and receiver both run in this process and read the same steady clock, so the difference
// of two stamps is a true elapsed time.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Each event carries the instant the server wrote it.
void stamped_events(test::Exchange& ex) {
  // A failed write or sleep ends the handler at once. Only a stream that went through whole gets
  // the zero-length chunk, which tells the client that the body is complete.
  if (!ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  for (int i = 0; i < kPieces; ++i) {
    if (!ex.sleep(kPieceGapMs)) return;
    if (!ex.write_chunk("data: " + std::to_string(now_ns()) + "\n\n")) return;
  }
  ex.write("0\r\n\r\n");
}

// The proxy variables are cleared before the first URL can be handed out, so whoever asks for
// server().url() has that done already. The server is never deleted, so its teardown plays no part
// in process exit.
test::LoopbackHttpServer& server() {
  static test::LoopbackHttpServer* s = [] {
    clear_proxy_env();
    auto* srv = new test::LoopbackHttpServer;
    srv->on("/stamped", stamped_events);
    return srv;
  }();
  return *s;
}

// Returns 0 when the piece holds no "data: " marker, and callers take 0 as no sample. The marker
// is six characters long, and stoll stops at the newline: "data: 1234\n\n" gives 1234. Digits must
// follow the marker. Only the first stamp is read, so two events that arrive in one piece yield
// one sample, that of the older event.
std::int64_t stamp_of(std::string_view piece) {
  auto at = piece.find("data: ");
  return at == std::string_view::npos ? 0 : std::stoll(std::string(piece.substr(at + 6)));
}

// Turns the asynchronous call into a blocking one. Success comes back as JSON text and failure as
// the bare error message, which ExecuteHttp tells apart by the first character.
std::string run_command(const std::string& arguments) {
  // What the dispatcher does: decode the argument, run, encode the reply.
  auto value = nlohmann::json::parse(arguments);
  auto request = json::from_value<HttpRequest>(value["request"], read_http_request);
  if (!request) return request.error();
  std::promise<Result<HttpResponse>> promise;
  auto future = promise.get_future();
  // The callback borrows the promise from this frame; waiting on the future below keeps the frame
  // in place until the result has been set.
  execute_http(std::move(*request), [&](Result<HttpResponse> r) { promise.set_value(std::move(r)); });
  auto result = future.get();
  return result ? to_json_text(*result) : result.error();
}

void ExecuteHttp(benchmark::State& state, const std::string& path) {
  install_crypto_provider();
  std::string arguments = R"({"request":{"method":"GET","url":")" + server().url(path) + R"("}})";
  for (auto _ : state) {
    auto reply = run_command(arguments);
    benchmark::DoNotOptimize(reply.data());
    if (reply.front() != '{') state.SkipWithError(reply.c_str());
  }
}

// Fetches the same URL as ExecuteHttp but decodes no request and encodes no reply, so the gap
// between the two figures holds the JSON work as well as the executor's own cost.
void BareCurl(benchmark::State& state, const std::string& path) {
  install_crypto_provider();
  std::string url = server().url(path);
  for (auto _ : state) {
    auto body = bare_curl(url);
    benchmark::DoNotOptimize(body.data());
  }
}

// Sorts the caller's samples in place and picks by index: 200 samples give p50 at index 100 and
// p99 at index 198. Without samples no counter is set, so the columns are missing rather than
// zero.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void PieceLatencyExecutor(benchmark::State& state) {
  install_crypto_provider();
  std::vector<double> us;
  for (auto _ : state) {
    std::mutex mutex;
    std::promise<Result<HttpResponse>> promise;
    auto future = promise.get_future();
    StreamControl control;
    control.on_chunk = [&](HttpStreamChunk chunk) {
      // The arrival is taken before the base64 decoding and before the lock, so neither counts as
      // latency. A piece that fails to decode becomes an empty string, has no stamp and is left
      // out.
      auto arrived = now_ns();
      auto piece = text::base64_decode(chunk.body_base64).value_or("");
      std::lock_guard lock(mutex);
      if (auto sent = stamp_of(piece)) us.push_back(static_cast<double>(arrived - sent) / 1000.0);
    };
    HttpRequest request{"GET", server().url("/stamped"), {}, "", 0, false, false};
    execute_with(std::move(request), std::move(control), [&](Result<HttpResponse> r) { promise.set_value(std::move(r)); });
    auto result = future.get();
    if (!result) state.SkipWithError(result.error().c_str());
  }
  Percentiles(state, us);
}

struct BareLatency {
  std::vector<double>* us;
};

// The data libcurl passes is not null-terminated, hence the view with an explicit length. The full
// length must be returned, as libcurl takes any other count for a write error and aborts the
// transfer.
size_t stamp_callback(char* data, size_t size, size_t n, void* self) {
  auto arrived = now_ns();
  if (auto sent = stamp_of(std::string_view(data, size * n)))
    static_cast<BareLatency*>(self)->us->push_back(static_cast<double>(arrived - sent) / 1000.0);
  return size * n;
}

void PieceLatencyBareCurl(benchmark::State& state) {
  install_crypto_provider();
  std::vector<double> us;
  BareLatency sink{&us};
  std::string url = server().url("/stamped");
  for (auto _ : state) {
    // A fresh easy handle for each pass brings no open connection along. curl_easy_perform runs
    // the callback on this thread, so `us` needs no lock here, unlike in the executor's version.
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, stamp_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
  }
  Percentiles(state, us);
}

// Measures from the cancel request to the moment the completion callback runs. The end time is
// taken inside that callback, so the wake-up of this waiting thread is not part of the figure.
void CancelToCompletion(benchmark::State& state) {
  install_crypto_provider();
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    std::string id = "bench-cancel-" + std::to_string(n++);
    // The call is registered as "page|bench-cancel-0" but cancelled below as "bench-cancel-0". The
    // other half of the pair, call->first, stays in `call` until the iteration ends, so the
    // registration is held while the cancel is under way.
    auto call = register_call("page|" + id);
    std::promise<void> first;
    auto first_future = first.get_future();
    std::atomic<bool> seen{false};
    std::promise<Clock::time_point> ended;
    auto ended_future = ended.get_future();
    StreamControl control;
    control.cancel = std::move(call->second);
    control.on_chunk = [&](HttpStreamChunk) {
      // The stream goes on delivering pieces, and setting a promise twice throws; the exchange
      // lets only the first piece through.
      if (!seen.exchange(true)) first.set_value();
    };
    HttpRequest request{"GET", server().url("/sse-forever"), {}, "", 0, false, false};
    execute_with(std::move(request), std::move(control), [&](Result<HttpResponse>) { ended.set_value(Clock::now()); });
    // Waiting for a first piece makes sure that the cancel meets an open, flowing stream and not a
    // call that is still connecting.
    first_future.get();
    auto t0 = Clock::now();
    cancel_http(id);
    auto t1 = ended_future.get();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Percentiles(state, us);
}

// A single-threaded peer for the concurrency figures, so its own threads do
// not count: it answers every connection with `head` (an event stream that
// ticks, unless told otherwise) and keeps it open.
constexpr std::string_view kTickingHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
// A head that announces a body of the most a call keeps, then ten bytes of it.
constexpr std::string_view kAnnouncingHead = "HTTP/1.1 200 OK\r\nContent-Length: 20971520\r\n\r\n0123456789";

class TickingPeer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for url().
  // The backlog of 4096 is there because thousands of calls connect in a burst while loop()
  // accepts one connection per pass.
  explicit TickingPeer(std::string_view head = kTickingHead, bool ticks = true) : head_(head), ticks_(ticks) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4096);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, in the constructor's body: loop() uses stop_, clients_ and count_,
    // which are declared after thread_ and would not exist yet if the initializer list started it.
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters. The flag and the shutdown bring loop() to its end, and only after the join
  // are the sockets closed, because the loop uses clients_ and fd_ without a lock.
  ~TickingPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Reads the atomic copy of the size, since clients_ itself belongs to the loop's thread. The
  // count never falls, because a socket the client has closed stays in the list; it can therefore
  // still be read after the calls were cancelled.
  std::size_t connections() const { return count_; }

 private:
  void loop() {
    // One chunk of the chunked encoding: the size is hexadecimal, b for the 11 bytes of "data:
    // tick\n", and the last \r\n closes the chunk.
    const std::string tick = "b\r\ndata: tick\n\r\n";
    auto next = Clock::now();
    while (!stop_) {
      pollfd listening{fd_, POLLIN, 0};
      // The 20 ms limit bounds how long the loop sleeps without a new connection, and so how late
      // it notices stop_ or a tick that is due.
      if (::poll(&listening, 1, 20) > 0) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          char buf[4096];
          ::recv(c, buf, sizeof buf, 0);  // the head fits one read on loopback
          ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
          clients_.push_back(c);
          count_ = clients_.size();
        }
      }
      if (ticks_ && Clock::now() >= next) {
        // Without MSG_NOSIGNAL, a send to a cancelled call's closed socket could raise SIGPIPE and
        // end the whole process. MSG_DONTWAIT keeps one client with a full buffer from holding up
        // the ticks of the others.
        for (int c : clients_) ::send(c, tick.data(), tick.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        next = Clock::now() + std::chrono::milliseconds(100);
      }
    }
  }
  std::string head_;
  bool ticks_;
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::atomic<std::size_t> count_{0};
};

// Matches by prefix, so the name is passed with its colon. stoll's sibling stol skips the padding
// and stops at the unit: "VmRSS:   5120 kB" gives 5120, so memory figures are in KiB. The result
// is -1 if the field is missing or the process is gone.
long status_field(const char* name, const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
  return -1;
}

// Open calls held by the executor: threads, resident memory and address
// space each one costs. With the announcing peer each call has a head that
// promises 20 MiB and ten bytes of it.
void ConcurrentCalls(benchmark::State& state, std::string_view head, bool ticks) {
  install_crypto_provider();
  // This benchmark never touches server(), which would otherwise have cleared the proxy variables.
  clear_proxy_env();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TickingPeer peer(head, ticks);
    // Warm the runtime and the engine so only per-call cost is counted.
    {
      auto warm = register_call("bench-many|warm");
      std::promise<void> p;
      StreamControl control;
      control.cancel = std::move(warm->second);
      execute_with(HttpRequest{"GET", peer.url(), {}, "", 0, false, false}, std::move(control),
                   [&](Result<HttpResponse>) { p.set_value(); });
      while (peer.connections() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The warm-up call is cancelled and waited for, so that it is over before the baseline is
      // read.
      cancel_call("bench-many|warm");
      p.get_future().get();
    }
    // The peer's thread already runs at this point, so it is in both readings and drops out of
    // threads_added.
    long threads_before = status_field("Threads:");
    long rss_before = status_field("VmRSS:");
    long vm_before = status_field("VmSize:");
    std::atomic<int> ended{0};
    std::atomic<std::size_t> bytes{0};
    std::mutex mutex;
    std::condition_variable cv;
    for (int i = 0; i < n; ++i) {
      auto call = register_call("bench-many|" + std::to_string(i));
      StreamControl control;
      control.cancel = std::move(call->second);
      control.on_chunk = [&](HttpStreamChunk c) { bytes += c.body_base64.size(); };
      execute_with(HttpRequest{"GET", peer.url(), {}, "", 0, false, false}, std::move(control),
                   [&, guard = std::make_shared<CallGuard>(std::move(call->first))](Result<HttpResponse>) {
                     // The registration is released before the call is counted, so once the waiter
                     // sees ended == n, every guard has been reset. Counting and notifying under
                     // the lock means the waiter cannot miss the last call.
                     guard->reset();
                     std::lock_guard lock(mutex);
                     ++ended;
                     cv.notify_all();
                   });
    }
    // If not all calls connect within 20 seconds the run goes on regardless; the per-call figures
    // still divide by n, so read them together with the "connected" counter.
    auto limit = Clock::now() + std::chrono::seconds(20);
    while (peer.connections() < static_cast<std::size_t>(n) && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // At one tick every 100 ms, half a second lets each ticking stream receive several pieces
    // before memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long threads_during = status_field("Threads:");
    long rss_during = status_field("VmRSS:");
    long vm_during = status_field("VmSize:");
    // The mutex is taken only after all the cancels, because the completion callbacks need it to
    // report that they have ended.
    for (int i = 0; i < n; ++i) cancel_call("bench-many|" + std::to_string(i));
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended == n; });
    state.counters["connected"] = static_cast<double>(peer.connections());
    state.counters["threads_before"] = static_cast<double>(threads_before);
    state.counters["threads_added"] = static_cast<double>(threads_during - threads_before);
    state.counters["rss_growth_kib"] = static_cast<double>(rss_during - rss_before);
    state.counters["kib_per_call"] = static_cast<double>(rss_during - rss_before) / n;
    state.counters["vm_kib_per_call"] = static_cast<double>(vm_during - vm_before) / n;
  }
}

// The floor: bare libcurl holding the same calls on one multi handle, a fresh
// easy handle each, with its default receive buffer.
void ConcurrentCallsBareCurl(benchmark::State& state, std::string_view head, bool ticks) {
  clear_proxy_env();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TickingPeer peer(head, ticks);
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easies;
    // Sized in full beforehand: libcurl keeps a pointer to each element, and a vector that grew
    // would move them.
    std::vector<std::string> bodies(static_cast<std::size_t>(n));
    long rss_before = status_field("VmRSS:");
    long vm_before = status_field("VmSize:");
    std::string url = peer.url();
    for (int i = 0; i < n; ++i) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bench::collect_body);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodies[static_cast<std::size_t>(i)]);
      curl_multi_add_handle(multi, easy);
      easies.push_back(easy);
    }
    // A multi handle makes progress only while this thread drives it. Waiting for the connections
    // therefore has to go through this function; a plain sleep would leave the transfers standing
    // still.
    auto drive_until = [&](Clock::time_point end) {
      int running = 0;
      while (Clock::now() < end) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 10, nullptr);
      }
    };
    auto limit = Clock::now() + std::chrono::seconds(20);
    while (peer.connections() < static_cast<std::size_t>(n) && Clock::now() < limit)
      drive_until(Clock::now() + std::chrono::milliseconds(10));
    drive_until(Clock::now() + std::chrono::milliseconds(500));
    long rss_during = status_field("VmRSS:");
    long vm_during = status_field("VmSize:");
    // The readings are complete, so the unfinished transfers can be dropped. libcurl wants each
    // easy handle removed before it is cleaned up, and the multi handle cleaned up last.
    for (CURL* easy : easies) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi);
    state.counters["connected"] = static_cast<double>(peer.connections());
    state.counters["kib_per_call"] = static_cast<double>(rss_during - rss_before) / n;
    state.counters["vm_kib_per_call"] = static_cast<double>(vm_during - vm_before) / n;
  }
}

// First, before other peers leave threads behind.
// The floor an asynchronous call pays over a blocking one: a hand-over to an
// event-loop thread and a wake-up of the caller, with nothing done in between.
void LoopHandOff(benchmark::State& state) {
  boost::asio::io_context loop(1);
  // Without the guard, run() would return as soon as it found the queue empty, possibly before the
  // first post.
  auto work = boost::asio::make_work_guard(loop);
  std::thread thread([&] { loop.run(); });
  for (auto _ : state) {
    std::promise<void> done;
    auto future = done.get_future();
    boost::asio::post(loop, [&] { done.set_value(); });
    future.get();
  }
  // Dropping the guard lets run() return; without this the join would wait forever.
  work.reset();
  thread.join();
}

test::LoopbackHttp2Server& h2_server() {
  static test::LoopbackHttp2Server* s = [] {
    clear_proxy_env();
    return new test::LoopbackHttp2Server(test::make_self_signed());
  }();
  return *s;
}

constexpr std::string_view kChain = "/redirect/10";

// Call it after the timing loop, with the count taken just before it. Going from 3 to 53
// connections over 50 iterations gives 1. Ten redirects make eleven requests, so a client that
// connected anew for each would show 11.
void ConnectionsPerCall(benchmark::State& state, std::size_t before) {
  state.counters["connections_per_call"] =
      static_cast<double>(h2_server().connections() - before) / static_cast<double>(state.iterations());
}

void RedirectChainExecutor(benchmark::State& state) {
  install_crypto_provider();
  HttpRequest request{"GET", h2_server().url(kChain), {}, "", 0, false, true};
  auto before = h2_server().connections();
  for (auto _ : state) {
    std::promise<Result<HttpResponse>> promise;
    execute(request, [&](Result<HttpResponse> r) { promise.set_value(std::move(r)); });
    auto result = promise.get_future().get();
    // Only the end of the chain answers 200; a redirect status here means that the chain was not
    // followed through.
    if (!result || result->status_code != 200) state.SkipWithError(result ? "not 200" : result.error().c_str());
  }
  ConnectionsPerCall(state, before);
}

// What `curl -L` does: one easy handle follows the chain on one connection.
void RedirectChainBareCurl(benchmark::State& state) {
  install_crypto_provider();
  std::string url = h2_server().url(kChain);
  auto before = h2_server().connections();
  for (auto _ : state) {
    std::string body;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // The peer's certificate is self-signed, so the handshake would fail with verification on.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bench::collect_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    benchmark::DoNotOptimize(body.data());
  }
  ConnectionsPerCall(state, before);
}

#ifdef CORVANTIS_BINARY_DIR
// The same call as a headless command line, reply line read back.
void RedirectChainHeadless(benchmark::State& state) {
  // Declared before the program, so the directory is removed only after the program object is
  // gone.
  test::TempDir dir;
  test::Program program({"--headless"}, {{"XDG_RUNTIME_DIR", dir.path()}});
  std::string line = R"({"id":1,"cmd":"execute_http","args":{"request":{"method":"GET","url":")" +
                     h2_server().url(kChain) + R"(","skipTlsVerification":true}}})";
  auto before = h2_server().connections();
  for (auto _ : state) {
    program.send(line);
    auto reply = program.line();
    // A text search instead of a JSON parse keeps the benchmark's own work on the reply small.
    if (!reply || reply->find("\"statusCode\":200") == std::string::npos) {
      state.SkipWithError(reply ? reply->c_str() : "no reply");
      return;
    }
  }
  ConnectionsPerCall(state, before);
}
// The work happens in another process, which this thread's CPU time does not show, so wall-clock
// time is used.
BENCHMARK(RedirectChainHeadless)->Unit(benchmark::kMillisecond)->UseRealTime();

// Open streams held by the whole program: the address space and resident
// memory each adds to the process.
void ConcurrentStreamsHeadless(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TickingPeer peer;
    test::TempDir dir;
    test::Program program({"--headless"}, {{"XDG_RUNTIME_DIR", dir.path()}});
    const std::string pid = std::to_string(program.pid());
    // For i = 7 the line has id 7, callId "s7" and channel 7. The warm-up stream uses i = n, which
    // cannot clash with the measured streams 0 to n - 1.
    auto stream_line = [&](int i) {
      return R"({"id":)" + std::to_string(i) + R"(,"cmd":"execute_http_stream","args":{"request":{"method":"GET","url":")" +
             peer.url() + R"("},"callId":"s)" + std::to_string(i) + R"(","onChunk":"__CHANNEL__:)" + std::to_string(i) +
             R"("}})";
    };
    // One stream first, so that the engine and its threads are there.
    program.send(stream_line(n));
    while (peer.connections() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The warm-up stream stays open and is part of this baseline. That is why the wait below looks
    // for n + 1 connections and "connected" subtracts one.
    long vm_before = status_field("VmSize:", pid);
    long rss_before = status_field("VmRSS:", pid);
    for (int i = 0; i < n; ++i) program.send(stream_line(i));
    auto limit = Clock::now() + std::chrono::seconds(30);
    // Channel lines are read as they come, so the pipe never holds the program up.
    std::thread reader([&] {
      while (program.line(std::chrono::milliseconds(500))) {
      }
    });
    while (peer.connections() < static_cast<std::size_t>(n + 1) && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long vm_during = status_field("VmSize:", pid);
    long rss_during = status_field("VmRSS:", pid);
    program.close_input();
    // The program must be ended before the join: as long as it forwards ticks, the reader keeps
    // getting lines and does not stop.
    program.terminate();
    reader.join();
    state.counters["connected"] = static_cast<double>(peer.connections() - 1);
    state.counters["kib_per_call"] = static_cast<double>(rss_during - rss_before) / n;
    state.counters["vm_kib_per_call"] = static_cast<double>(vm_during - vm_before) / n;
  }
}
BENCHMARK(ConcurrentStreamsHeadless)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 20 MiB answer through the whole program: the call, its reply line read
// back, and the program's peak resident set beside the body's size.
void Body20MiBHeadless(benchmark::State& state) {
  test::TempDir dir;
  test::Program program({"--headless"}, {{"XDG_RUNTIME_DIR", dir.path()}});
  std::string line = R"({"id":1,"cmd":"execute_http","args":{"request":{"method":"GET","url":")" +
                     server().url("/bytes/20971520") + R"("}}})";
  for (auto _ : state) {
    program.send(line);
    auto reply = program.line();
    if (!reply || reply->find("\"statusCode\":200") == std::string::npos) {
      state.SkipWithError("no reply");
      return;
    }
  }
  // VmHWM is the highest resident size so far, so one reading after the loop covers all
  // iterations, but the program must still be running. With a cap of 20971520 bytes, a peak of
  // 61440 KiB gives 3.
  long peak_kib = status_field("VmHWM:", std::to_string(program.pid()));
  state.counters["peak_rss_over_body"] = static_cast<double>(peak_kib) * 1024.0 / static_cast<double>(kBodyCap);
}
BENCHMARK(Body20MiBHeadless)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(RedirectChainExecutor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RedirectChainBareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
// Peer and client share this process, so 2000 calls need at least 4000 descriptors, two per
// connection. A single iteration is enough, as each one opens all its calls by itself.
BENCHMARK_CAPTURE(ConcurrentCalls, streams, kTickingHead, true)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConcurrentCallsBareCurl, streams, kTickingHead, true)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);
// No ticks here: the body stays at ten of its 20971520 bytes and the calls stay open. A client
// that reserved the announced size up front would show about 20480 KiB of address space per call.
BENCHMARK_CAPTURE(ConcurrentCalls, announced_20MiB, kAnnouncingHead, false)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConcurrentCallsBareCurl, announced_20MiB, kAnnouncingHead, false)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExecuteHttp, body_1KiB, std::string("/bytes/1024"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BareCurl, body_1KiB, std::string("/bytes/1024"))->Unit(benchmark::kMicrosecond);
BENCHMARK(LoopHandOff)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ExecuteHttp, body_20MiB, std::string("/bytes/20971520"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareCurl, body_20MiB, std::string("/bytes/20971520"))->Unit(benchmark::kMillisecond);
BENCHMARK(PieceLatencyExecutor)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(PieceLatencyBareCurl)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(CancelToCompletion)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
