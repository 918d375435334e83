// The program driver for tests: starts the built program with pipes and an
// environment, reads its lines and the page's reports.
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

extern char** environ;

namespace corvantis::test {

std::string program_path() { return std::string(CORVANTIS_BINARY_DIR) + "/src/app/corvantis"; }

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer, and
  // path_ takes the string only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "corvantis-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code given, remove_all does not throw file system errors out of the destructor;
  // a folder that cannot be removed stays behind.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Program::Program(std::vector<std::string> args, std::map<std::string, std::string> env, Output output) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child. If the child inherited in[1], closing
  // our copy would never bring it the end of its standard input.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // The flag belongs to the writing end the child gets; ours stays blocking.
  if (output == Output::nonblocking) ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Only the first equals sign splits an entry, so A=b=c becomes A with the value b=c.
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The browser agent stays off unless a test asks for it: the fixed ports
  // are not for tests running in parallel, and its events would interleave.
  vars["CORVANTIS_TEST_AGENT_PORTS"] = "off";
  for (auto& [k, v] : env) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  // The strings must all be in place before pointers to them are taken: a growing vector moves its
  // strings, and short ones hold their text inside the object. The same goes for args below.
  std::vector<std::string> env_text;
  for (auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), program_path());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies dup2 makes lose the close-on-exec flag, so 0, 1 and 2 stay open in the started
  // program while the originals close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::signal(SIGPIPE, SIG_IGN);
}

Program::~Program() {
  // The pipes the program writes to are closed only after terminate() has reaped it, so it keeps
  // its reader while it shuts down.
  close_input();
  terminate();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

void Program::send(const std::string& line) {
  send_bytes(line);
  send_bytes("\n");
}

void Program::send_bytes(std::string_view bytes) {
  // A pipe may take only part of the bytes; the next round sends the rest. SIGPIPE is ignored, so
  // a write to an ended program returns -1 and what is left is dropped without an error.
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Program::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Bytes after the line stay in `buffer` for the next call, so each stream has its own. A line
// already buffered is returned even when `wait` is zero, and an unfinished one stays buffered on
// time-out or end.
std::optional<std::string> Program::read_line(int fd, std::string& buffer, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Only bytes not yet looked at are searched, so a line of many megabytes
  // costs one scan, not one per block read.
  std::size_t from = 0;
  for (;;) {
    if (auto nl = buffer.find('\n', from); nl != std::string::npos) {
      if (nl + 1 == buffer.size()) {  // the usual case: the line is all there is
        buffer.pop_back();
        return std::exchange(buffer, {});
      }
      // With "ab\ncd" buffered, this returns "ab" and leaves "cd".
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    // Straight into the line's own buffer, which grows by doubling; a read
    // gives at most what the pipe holds, and a short line wants little room.
    from = buffer.size();
    const std::size_t room = std::clamp<std::size_t>(from, 1 << 16, 1 << 20);
    if (buffer.capacity() - from < room) buffer.reserve(std::max(2 * buffer.capacity(), from + room));
    buffer.resize(from + room);
    ssize_t n = ::read(fd, buffer.data() + from, room);
    buffer.resize(from + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) return std::nullopt;
  }
}

std::optional<std::string> Program::line(std::chrono::milliseconds wait) { return read_line(out_, out_buffer_, wait); }

std::optional<nlohmann::json> Program::message(std::chrono::milliseconds wait) {
  auto text = line(wait);
  if (!text) return std::nullopt;
  // A line that is not JSON throws here, so it is not mistaken for the end of output.
  return nlohmann::json::parse(*text);
}

// Lines without `marker` are read and dropped, so a later call with another marker cannot find
// them. One deadline covers the whole search.
std::optional<std::string> Program::error_line(std::string_view marker, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto text = read_line(err_, err_buffer_, left);
    if (!text) return std::nullopt;
    if (text->find(marker) != std::string::npos) return text;
  }
}

// With a pipe of 65536 bytes, 57344 unread bytes or more count as full, which is two pages of 4096
// below the capacity.
bool Program::output_full() const {
  int unread = 0;
  int capacity = ::fcntl(out_, F_GETPIPE_SZ);
  // A pipe refuses a write that would need a fresh page while its last one is part used.
  return ::ioctl(out_, FIONREAD, &unread) == 0 && capacity > 0 && unread + 2 * 4096 >= capacity;
}

void Program::signal(int number) {
  // Once the program is reaped, its process id may belong to another process, so nothing is sent
  // then.
  if (!status_ && pid_ > 0) ::kill(pid_, number);
}

void Program::terminate() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait(std::chrono::seconds(5));
}

std::optional<int> Program::wait(std::chrono::milliseconds wait) {
  // A reaped child cannot be waited for again, so the stored status is repeated. After a time-out
  // the first call gives nullopt and later ones give -1.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal is told as a shell does: SIGTERM, number 15, gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status_ = -1;
      return std::nullopt;
    }
    ::usleep(10000);
  }
}

namespace {

constexpr std::string_view kPageReport = "corvantis-test: ";

// Both kinds of script get these names in front of their own text, so a script must not declare
// them again in the same scope. The bound of until() is 3000 pauses of 10 ms, about 30 seconds
// plus the time `find` takes.
constexpr std::string_view kPagePrelude = R"js(
const I = window.__CORVANTIS_INTERNALS__;
const report = (o) => window.webkit.messageHandlers.corvantisTest.postMessage(JSON.stringify(o));
const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error }));
// Polls until `find` gives something; the bound only ends a broken run.
const until = async (find) => {
  for (let i = 0; i < 3000; i++) {
    const found = await find();
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error("not shown: " + find);
};
)js";

}  // namespace

std::map<std::string, std::string> window_env(const TempDir& dir, const std::string& name, std::string_view script_body,
                                              std::string_view frame_script_body) {
  std::string path = dir.path() + "/" + name;
  std::ofstream(path) << kPagePrelude << script_body;
  // An existing folder is no error here, so several environments can be made under one TempDir.
  std::filesystem::create_directory(dir.path() + "/run");
  std::map<std::string, std::string> vars = {{"XDG_RUNTIME_DIR", dir.path() + "/run"},
                                             {"XDG_DATA_HOME", dir.path() + "/data"},
                                             {"XDG_CACHE_HOME", dir.path() + "/cache"},
                                             {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                             {"CORVANTIS_TEST_REPORT", "1"},
                                             {"CORVANTIS_TEST_SCRIPT", path}};
  if (!frame_script_body.empty()) {
    std::ofstream(path + ".frames.js") << kPagePrelude << frame_script_body;
    vars["CORVANTIS_TEST_FRAME_SCRIPT"] = path + ".frames.js";
  }
  return vars;
}

std::optional<nlohmann::json> next_page_report(Program& program, std::chrono::milliseconds wait) {
  auto line = program.error_line(kPageReport, wait);
  if (!line) return std::nullopt;
  // Parsing without exceptions turns broken text into a discarded value; that is no object, so
  // page_report passes over it.
  return nlohmann::json::parse(line->substr(line->find(kPageReport) + kPageReport.size()), nullptr, false);
}

nlohmann::json page_report(Program& program, std::initializer_list<std::string_view> keys,
                           std::chrono::milliseconds wait) {
  // Reports without one of the keys are consumed, so tests must ask in the order the page reports.
  // `wait` bounds each report, not the whole search.
  while (auto value = next_page_report(program, wait)) {
    if (!value->is_object()) continue;
    for (auto key : keys)
      if (value->contains(key)) return *value;
  }
  return nlohmann::json();
}

}  // namespace corvantis::test
