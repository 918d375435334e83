// One 20 MiB answer on every road to its reader, against one loopback peer in
// one run: a page in the window (the reply of execute_http, and an event
// stream over a channel), the headless program through its pipe, and bare
// libcurl. Times run from the call to the answer in the reader's hands: the
// body for libcurl, the reply line for the pipe, the decoded bytes in the
// page. Counters split each at the peer's first and last byte and give the
// CPU time and peak resident memory of the processes that took part (the
// window's own, WebKit's web process, all of them).
// The window needs a display: xvfb-run -a -s "-screen 0 1920x1200x24".
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "floor/floor.h"
#include "floor/process.h"
#include "json/reader.h"
#include "program.h"
#include "support/http_server.h"
#include "text/base64.h"

extern char** environ;

namespace {

using nlohmann::json;
using corvantis::bench::bare_curl;
using corvantis::bench::clear_proxy_env;
using corvantis::bench::peak_rss_mib;
using corvantis::test::Program;
using corvantis::test::TempDir;
using corvantis::test::page_report;
using corvantis::test::window_env;

constexpr std::size_t kBodyBytes = 20 * 1024 * 1024;  // the executor's body cap, read whole
// Chunk sizes of the peer's event stream: big chunks reach the page as
// messages over the channel's fetch size, small ones as messages under it.
constexpr std::int64_t kBigChunks = 64 * 1024;
constexpr std::int64_t kSmallChunks = 4 * 1024;
constexpr int kRuns = 7;  // calls per program, one per repetition
// Set in a copy of this program that makes one bare call for the memory figure.
constexpr const char* kOneCurlCall = "CORVANTIS_BENCH_ONE_CURL_CALL";

// Milliseconds of the wall clock, which a page reads too
// (performance.timeOrigin + performance.now(), whole milliseconds in WebKit).
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether `bytes` are the peer's pattern from `offset` on, at a few places.
bool intact(std::string_view bytes, std::size_t offset) {
  for (std::size_t i : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1})
    if (i < bytes.size() && static_cast<unsigned char>(bytes[i]) != (offset + i) % 251) return false;
  return true;
}

// The loopback peer: "/body" answers the pattern with Content-Length,
// "/stream?chunk=N" the same bytes as an event stream in chunks of N bytes.
// Every call names itself in the query, so its times are found again after
// the fact, whichever process made it.
class Peer {
 public:
  struct Times {
    double asked = 0;  // request read
    double sent = 0;   // last byte handed to the socket
  };

  Peer() : body_(corvantis::test::byte_pattern(kBodyBytes)) {
    server_.on("/body", [this](corvantis::test::Exchange& ex) {
      double asked = wall_ms();
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(body_.size()) + "\r\n\r\n";
      if (ex.write(head) && ex.write(body_)) note(ex, asked);
    });
    server_.on("/hold", [this](corvantis::test::Exchange& ex) {
      std::string call = ex.request.query("call").value_or("");
      std::unique_lock lock(mutex_);
      held_.insert(call);
      changed_.notify_all();
      // Looks now and then whether the page is still there, so a page that went lets its handler go.
      while (!released_.contains(call) && ex.connected()) changed_.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      ex.respond(200, "OK", {{"Content-Type", "text/plain"}}, "go");
    });
    server_.on("/stream", [this](corvantis::test::Exchange& ex) {
      double asked = wall_ms();
      std::size_t chunk = std::stoul(ex.request.query("chunk").value_or("65536"));
      if (!ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
        return;
      for (std::size_t at = 0; at < body_.size(); at += chunk)
        if (!ex.write_chunk(std::string_view(body_).substr(at, chunk))) return;
      if (ex.write("0\r\n\r\n")) note(ex, asked);
    });
  }

  // "/hold?call=C" answers only once the benchmark lets C go, so that a page
  // makes its next call only when the benchmark is ready to measure it.
  bool wait_until_held(const std::string& call) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return held_.contains(call); });
  }
  void release(const std::string& call) {
    std::lock_guard lock(mutex_);
    released_.insert(call);
    changed_.notify_all();
  }

  std::string hold_url(const std::string& call) const { return server_.url("/hold?call=" + call); }
  std::string body_url(const std::string& call) const { return server_.url("/body?call=" + call); }
  std::string stream_url(std::int64_t chunk, const std::string& call) const {
    return server_.url("/stream?chunk=" + std::to_string(chunk) + "&call=" + call);
  }
  std::optional<Times> times(const std::string& call) const {
    std::lock_guard lock(mutex_);
    auto it = times_.find(call);
    return it == times_.end() ? std::nullopt : std::optional<Times>(it->second);
  }

 private:
  void note(corvantis::test::Exchange& ex, double asked) {
    double sent = wall_ms();
    std::lock_guard lock(mutex_);
    times_[ex.request.query("call").value_or("")] = {asked, sent};
  }

  std::string body_;
  corvantis::test::LoopbackHttpServer server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Times> times_;
  std::set<std::string> held_, released_;
};

Peer& peer() {
  static Peer* p = [] {
    clear_proxy_env();
    return new Peer;
  }();
  return *p;
}

// Splits a call's time at the peer's first and last byte.
void peer_split(benchmark::State& state, const std::string& call, double start, double delivered) {
  auto times = peer().times(call);
  if (!times) return;
  state.counters["to_peer_ms"] = times->asked - start;
  state.counters["peer_ms"] = times->sent - times->asked;
  state.counters["after_peer_ms"] = delivered - times->sent;
}

std::string process_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// What /proc/PID/stat says of a process: its parent and the CPU time (user
// and system, all threads) it has used so far.
struct ProcessStat {
  int ppid = 0;
  double cpu_ms = 0;
};

std::optional<ProcessStat> process_stat(const std::filesystem::path& dir) {
  std::ifstream in(dir / "stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');  // the name before it may hold anything
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;  // from the state on, the 3rd field of the line
  for (std::string field; fields.size() < 13 && rest >> field;) fields.push_back(field);
  if (fields.size() < 13) return std::nullopt;
  static const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ProcessStat{std::stoi(fields[1]), (std::stod(fields[11]) + std::stod(fields[12])) * tick_ms};
}

double cpu_ms(int pid) {
  auto stat = process_stat("/proc/" + std::to_string(pid));
  return stat ? stat->cpu_ms : 0;
}

// Every process below `root`: WebKit's web and network processes, and a
// sandbox between them where there is one.
std::vector<int> descendants(int root) {
  std::map<int, int> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = process_stat(entry.path())) parent[std::stoi(name)] = stat->ppid;
  }
  std::vector<int> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (auto [pid, ppid] : parent)
      if (ppid == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

bool is_web_process(int pid) { return process_name(pid).starts_with("WebKitWebProces"); }

// A figure of the window's own process, of WebKit's web processes, and of
// all of the window's processes together.
struct WindowFigures {
  double ui = 0, web = 0, all = 0;
};

WindowFigures window_figures(int pid, double (*figure)(int pid)) {
  WindowFigures f{figure(pid), 0, figure(pid)};
  for (int child : descendants(pid)) {
    double value = figure(child);
    f.all += value;
    if (is_web_process(child)) f.web += value;
  }
  return f;
}

WindowFigures window_memory(int pid) { return window_figures(pid, peak_rss_mib); }
WindowFigures window_cpu(int pid) { return window_figures(pid, cpu_ms); }

std::map<std::string, std::string> program_env(const TempDir& dir) {
  std::filesystem::create_directories(dir.path() + "/run");
  return {{"XDG_RUNTIME_DIR", dir.path() + "/run"},
          {"XDG_DATA_HOME", dir.path() + "/data"},
          {"XDG_CACHE_HOME", dir.path() + "/cache"},
          {"XDG_CONFIG_HOME", dir.path() + "/config"}};
}

// Peak memory of a process that makes one bare call: this program, started
// again for it.
double bare_curl_process_rss_mib(const std::string& url) {
  std::string variable = std::string(kOneCurlCall) + "=" + url;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(variable.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return 0;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// CPU time of the calling thread, where bare libcurl does all its work.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_BareCurl(benchmark::State& state) {
  static int calls = 0;
  static double rss = bare_curl_process_rss_mib(peer().body_url("bare-rss"));
  for (auto _ : state) {
    std::string call = "bare-" + std::to_string(calls++);
    double start = wall_ms(), cpu = thread_cpu_ms();
    std::string body = bare_curl(peer().body_url(call));
    double done = wall_ms();
    state.counters["cpu_ms"] = thread_cpu_ms() - cpu;
    if (body.size() != kBodyBytes || !intact(body, 0)) return state.SkipWithError("bare libcurl: wrong body");
    state.SetIterationTime((done - start) / 1000.0);
    peer_split(state, call, start, done);
  }
  state.counters["rss_MiB"] = rss;
}

// A program kept over the repetitions of one benchmark and let go after the
// last, so that each peak memory figure is its own.
template <class Session>
Session& session_for(std::unique_ptr<Session>& session) {
  if (!session) session = std::make_unique<Session>();
  return *session;
}

struct Headless {
  TempDir dir;
  Program program{{"--headless"}, program_env(dir)};
  int calls = 0;
};

void BM_HeadlessInvoke(benchmark::State& state) {
  static std::unique_ptr<Headless> session;
  auto& h = session_for(session);
  for (auto _ : state) {
    std::string call = "headless-invoke-" + std::to_string(h.calls++);
    json line = {{"id", call},
                 {"cmd", "execute_http"},
                 {"args", {{"request", {{"method", "GET"}, {"url", peer().body_url(call)}}}}}};
    double start = wall_ms(), cpu = cpu_ms(h.program.pid());
    h.program.send(line);
    auto text = h.program.line(std::chrono::seconds(120));
    double read = wall_ms();
    state.counters["cpu_ms"] = cpu_ms(h.program.pid()) - cpu;
    if (!text) return state.SkipWithError("headless: no reply");
    // What a native reader does next, beside the figure: read the line, decode the body.
    auto reply = corvantis::json::parse_value(*text);
    if (!reply || !reply->contains("ok")) return state.SkipWithError(("headless: " + text->substr(0, 200)).c_str());
    auto body = corvantis::text::base64_decode((*reply)["ok"]["bodyBase64"].get<std::string>());
    double decoded = wall_ms();
    if (!body || body->size() != kBodyBytes || !intact(*body, 0)) return state.SkipWithError("headless: wrong body");
    state.SetIterationTime((read - start) / 1000.0);
    peer_split(state, call, start, read);
    state.counters["reader_decode_ms"] = decoded - read;
  }
  state.counters["rss_MiB"] = peak_rss_mib(h.program.pid());
  if (h.calls >= kRuns) session.reset();
}

// The stream's pieces as channel lines, each decoded as it comes, until the
// end line; the call's own reply (which carries the whole body again) is
// waited for as well.
void BM_HeadlessChannel(benchmark::State& state) {
  static std::map<std::int64_t, std::unique_ptr<Headless>> sessions;
  auto& session = sessions[state.range(0)];
  auto& h = session_for(session);
  for (auto _ : state) {
    std::string call = "headless-channel-" + std::to_string(state.range(0)) + "-" + std::to_string(h.calls++);
    json line = {{"id", call},
                 {"cmd", "execute_http_stream"},
                 {"args",
                  {{"request", {{"method", "GET"}, {"url", peer().stream_url(state.range(0), call)}}},
                   {"callId", call},
                   {"onChunk", "__CHANNEL__:1"}}}};
    double start = wall_ms(), first = 0, ended = 0, replied = 0, cpu = cpu_ms(h.program.pid());
    std::size_t size = 0, pieces = 0;
    bool whole = true;
    h.program.send(line);
    while (!ended || !replied) {
      auto text = h.program.line(std::chrono::seconds(120));
      if (!text) return state.SkipWithError("headless: the stream did not end");
      auto message = corvantis::json::parse_value(*text);
      if (!message) return state.SkipWithError("headless: a line is not JSON");
      if (message->contains("id")) {
        if (!message->contains("ok")) return state.SkipWithError(("headless: " + text->substr(0, 200)).c_str());
        replied = wall_ms();
      } else if (message->contains("end")) {
        ended = wall_ms();
      } else if (auto m = message->find("message"); m != message->end()) {
        auto piece = corvantis::text::base64_decode((*m)["bodyBase64"].get<std::string>());
        if (!first) first = wall_ms();
        whole = whole && piece && intact(*piece, size);
        size += piece ? piece->size() : 0;
        ++pieces;
      }
    }
    state.counters["cpu_ms"] = cpu_ms(h.program.pid()) - cpu;
    if (!whole || size != kBodyBytes) return state.SkipWithError("headless: wrong stream");
    state.SetIterationTime((ended - start) / 1000.0);
    peer_split(state, call, start, ended);
    state.counters["first_piece_ms"] = first - start;
    state.counters["reply_ms"] = replied - start;
    state.counters["pieces"] = static_cast<double>(pieces);
  }
  state.counters["rss_MiB"] = peak_rss_mib(h.program.pid());
  if (h.calls >= kRuns) session.reset();
}

// The page's helpers after the test driver's. decode() is the platform's own
// base64 decoder, naive() the atob-and-copy of a page without one.
constexpr std::string_view kPrelude = R"js(
const now = () => performance.timeOrigin + performance.now();
const naive = (b64) => {
  const text = atob(b64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
};
const decode = typeof Uint8Array.fromBase64 === "function" ? (b64) => Uint8Array.fromBase64(b64) : naive;
const intact = (bytes, offset) =>
  [0, bytes.length >> 1, bytes.length - 1].every((i) => i >= bytes.length || bytes[i] === (offset + i) % 251);
)js";

std::string js_text(const std::string& text) { return json(text).dump(); }

// The window, its page running a script after the helpers: kRuns calls one
// after another, each reported as {"run": …}. With `lockstep`, the page
// waits on hold(run) before each call and on hold(RUNS) at the end, and the
// benchmark lets each go once it has read what the processes used so far,
// so the CPU time between two holds is one call's.
class WindowSession {
 public:
  WindowSession(const std::function<std::string(const std::string& name)>& script, bool lockstep)
      : name_("window-" + std::to_string(++started_) + "-"), lockstep_(lockstep) {
    std::string body = std::string(kPrelude) + "const RUNS = " + std::to_string(kRuns) + ";\n" +
                       "const HOLD = " + js_text(peer().hold_url(name_ + "hold-")) + ";\n" +
                       "const hold = (run) => I.invoke(\"execute_http\", { request: { method: \"GET\", url: HOLD + run } });\n" +
                       script(name_);
    program_ = std::make_unique<Program>(std::vector<std::string>{}, window_env(dir_, "bench.js", body));
  }

  // The calls of a session are named with this prefix.
  const std::string& name() const { return name_; }
  int pid() const { return program_->pid(); }
  int runs = 0;

  // The next run's report, or {"failed": why}; with lockstep also the CPU
  // time each process used for it.
  json next(WindowFigures& used) {
    if (lockstep_) {
      if (!before_ && !(before_ = held(runs))) return {{"failed", "the page did not ask to start"}};
      peer().release(hold_name(runs));
    }
    json run = report();
    if (lockstep_ && !run.contains("failed")) {
      auto after = held(runs + 1);
      if (!after) return {{"failed", "the page did not finish its call"}};
      used = {after->ui - before_->ui, after->web - before_->web, after->all - before_->all};
      before_ = after;
      if (runs + 1 == kRuns) peer().release(hold_name(kRuns));
    }
    return run;
  }

 private:
  std::string hold_name(int run) const { return name_ + "hold-" + std::to_string(run); }
  std::optional<WindowFigures> held(int run) {
    if (!peer().wait_until_held(hold_name(run))) return std::nullopt;
    return window_cpu(program_->pid());
  }
  json report() {
    json value = page_report(*program_, {"run"}, std::chrono::seconds(120));
    if (value.is_null()) return {{"failed", "no report from the page"}};
    return value["run"];
  }

  static inline int started_ = 0;
  std::string name_;
  bool lockstep_;
  std::optional<WindowFigures> before_;
  TempDir dir_;
  std::unique_ptr<Program> program_;
};

// The window's memory with the start page loaded and no call made yet.
const WindowFigures& idle_window_memory() {
  static WindowFigures idle = [] {
    TempDir dir;
    auto env = program_env(dir);
    env["CORVANTIS_TEST_REPORT"] = "1";
    Program program({}, env);
    return program.error_line("\"loaded\"", std::chrono::seconds(60)) ? window_memory(program.pid()) : WindowFigures{};
  }();
  return idle;
}

// Runs the page's reports through `take`, one per repetition, and sets the
// CPU and memory counters of the calls that are measured in lockstep.
template <class Take>
void window_runs(benchmark::State& state, std::unique_ptr<WindowSession>& session,
                 const std::function<std::string(const std::string&)>& script, bool lockstep, Take&& take) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return state.SkipWithError("no display: run under xvfb-run");
  if (lockstep) {
    state.counters["idle_ui_rss_MiB"] = idle_window_memory().ui;
    state.counters["idle_web_rss_MiB"] = idle_window_memory().web;
  }
  if (!session) session = std::make_unique<WindowSession>(script, lockstep);
  for (auto _ : state) {
    WindowFigures used;
    json run = session->next(used);
    int index = session->runs++;
    if (run.contains("failed") || !take(state, run, session->name() + std::to_string(index))) {
      state.SkipWithError(("window: " + run.dump().substr(0, 300)).c_str());
      session.reset();
      return;
    }
    if (lockstep) {
      state.counters["ui_cpu_ms"] = used.ui;
      state.counters["web_cpu_ms"] = used.web;
      state.counters["all_cpu_ms"] = used.all;
    }
  }
  if (lockstep) {
    WindowFigures m = window_memory(session->pid());
    state.counters["ui_rss_MiB"] = m.ui;
    state.counters["web_rss_MiB"] = m.web;
    state.counters["all_rss_MiB"] = m.all;
  }
  if (session->runs >= kRuns) session.reset();
}

void BM_WindowInvoke(benchmark::State& state) {
  static std::unique_ptr<WindowSession> session;
  auto script = [](const std::string& name) {
    return "const TARGET = " + js_text(peer().body_url(name)) + R"js(;
(async () => {
  for (let run = 0; run < RUNS; run++) {
    await hold(run);
    const start = now();
    const reply = await I.invoke("execute_http", { request: { method: "GET", url: TARGET + run } });
    const replied = now();
    const bytes = decode(reply.bodyBase64);
    const decoded = now();
    report({ run: { start, replied, decoded, size: bytes.length, whole: intact(bytes, 0) } });
  }
  await hold(RUNS);
})().catch((e) => report({ run: { failed: String(e) } }));
)js";
  };
  window_runs(state, session, script, true, [](benchmark::State& s, const json& run, const std::string& call) {
    if (run["size"] != kBodyBytes || run["whole"] != true) return false;
    double start = run["start"], replied = run["replied"], decoded = run["decoded"];
    s.SetIterationTime((decoded - start) / 1000.0);
    peer_split(s, call, start, replied);
    s.counters["reply_ms"] = replied - start;
    s.counters["decode_ms"] = decoded - replied;
    return true;
  });
}

// What the page's own steps cost on one 20 MiB reply, each apart: the
// bridge's JSON.parse of the reply text, the two decoders, and TextDecoder on
// the text's bytes, which is what the page would pay if the reply reached it
// as bytes. The figure is parse plus decode, the page's share of the invoke.
void BM_WindowPageSteps(benchmark::State& state) {
  static std::unique_ptr<WindowSession> session;
  auto script = [](const std::string& name) {
    return "const TARGET = " + js_text(peer().body_url(name)) + R"js(;
(async () => {
  const reply = await I.invoke("execute_http", { request: { method: "GET", url: TARGET } });
  const text = JSON.stringify(reply);
  const utf8 = new TextEncoder().encode(text);
  const time = (step) => { const t = now(); const out = step(); return [now() - t, out]; };
  for (let run = 0; run < RUNS; run++) {
    const [parseMs, parsed] = time(() => JSON.parse(text));
    const [decodeMs, bytes] = time(() => decode(parsed.bodyBase64));
    const [naiveMs, again] = time(() => naive(parsed.bodyBase64));
    const [textDecoderMs, decodedText] = time(() => new TextDecoder().decode(utf8));
    report({ run: { parseMs, decodeMs, naiveMs, textDecoderMs, textBytes: text.length,
                    whole: intact(bytes, 0) && again.length === bytes.length && decodedText.length === text.length,
                    size: bytes.length } });
  }
})().catch((e) => report({ run: { failed: String(e) } }));
)js";
  };
  window_runs(state, session, script, false, [](benchmark::State& s, const json& run, const std::string&) {
    if (run["size"] != kBodyBytes || run["whole"] != true) return false;
    double parse = run["parseMs"], decode = run["decodeMs"];
    s.SetIterationTime((parse + decode) / 1000.0);
    s.counters["parse_ms"] = parse;
    s.counters["decode_ms"] = decode;
    s.counters["naive_decode_ms"] = run["naiveMs"];
    s.counters["text_decoder_ms"] = run["textDecoderMs"];
    s.counters["text_MiB"] = run["textBytes"].get<double>() / (1024 * 1024);
    return true;
  });
}

// Pieces are decoded as they come; the figure ends with the channel's end,
// the reply (which carries the whole body again) is a counter.
void BM_WindowChannel(benchmark::State& state) {
  static std::map<std::int64_t, std::unique_ptr<WindowSession>> sessions;
  std::int64_t chunk = state.range(0);
  auto script = [chunk](const std::string& name) {
    return "const TARGET = " + js_text(peer().stream_url(chunk, name)) + R"js(;
(async () => {
  for (let run = 0; run < RUNS; run++) {
    const channel = new I.Channel();
    let size = 0, pieces = 0, whole = true, first = 0;
    channel.onmessage = (m) => {
      const bytes = decode(m.bodyBase64);
      if (!first) first = now();
      whole = whole && intact(bytes, size);
      size += bytes.length;
      pieces++;
    };
    const ended = new Promise((resolve) => { channel.onend = () => resolve(now()); });
    await hold(run);
    const start = now();
    const replied = I.invoke("execute_http_stream", {
      request: { method: "GET", url: TARGET + run }, callId: "bench-" + run, onChunk: channel,
    }).then(() => now());
    const [end, reply] = await Promise.all([ended, replied]);
    report({ run: { start, first, end, replied: reply, size, pieces, whole } });
  }
  await hold(RUNS);
})().catch((e) => report({ run: { failed: String(e) } }));
)js";
  };
  window_runs(state, sessions[chunk], script, true, [](benchmark::State& s, const json& run, const std::string& call) {
    if (run["size"] != kBodyBytes || run["whole"] != true) return false;
    double start = run["start"], end = run["end"];
    s.SetIterationTime((end - start) / 1000.0);
    peer_split(s, call, start, end);
    s.counters["first_piece_ms"] = run["first"].get<double>() - start;
    s.counters["reply_ms"] = run["replied"].get<double>() - start;
    s.counters["pieces"] = run["pieces"];
    return true;
  });
}

#define CORVANTIS_ROAD(fn) \
  BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns) \
      ->ReportAggregatesOnly(true)
CORVANTIS_ROAD(BM_BareCurl);
CORVANTIS_ROAD(BM_HeadlessInvoke);
CORVANTIS_ROAD(BM_WindowInvoke);
CORVANTIS_ROAD(BM_WindowPageSteps);
CORVANTIS_ROAD(BM_HeadlessChannel)->Arg(kBigChunks)->Arg(kSmallChunks);
CORVANTIS_ROAD(BM_WindowChannel)->Arg(kBigChunks)->Arg(kSmallChunks);

}  // namespace

int main(int argc, char** argv) {
  if (const char* url = std::getenv(kOneCurlCall)) return bare_curl(url).size() == kBodyBytes ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
