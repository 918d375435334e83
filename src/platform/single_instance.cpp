#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "json/writer.h"
#include "platform/detail.h"

namespace corvantis::platform {

namespace {

// A hand-over is a few paths; anything larger is not from our program.
constexpr std::size_t kMaxHandover = 1 << 20;
// The first instance may still be starting when the second one asks.
constexpr auto kConnectPatience = std::chrono::seconds(5);
// A second start sends its few paths at once; a peer that connects and stays
// silent must not hold up the starts behind it.
constexpr timeval kReadPatience{2, 0};
// A running instance acknowledges at once from a thread of its own; one that
// does not within this time is stopped or stuck, and the second start must not
// wait for it for ever.
constexpr timeval kAnswerPatience{5, 0};

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The folder must be ours alone: a socket in a shared folder could be taken over.
Result<void> check_private(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(system_error("cannot use " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(dir + " is not a private folder of this user");
  return {};
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> hand_over(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
  auto address = socket_address(path);
  if (!address) return address.failure();
  std::string message = json::to_text({{"args", args}, {"cwd", cwd}});
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(system_error("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kAnswerPatience, sizeof(kAnswerPatience));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerPatience, sizeof(kAnswerPatience));
      bool sent = write_all(fd, message);
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      bool acknowledged = sent && ::recv(fd, &ack, 1, 0) == 1;
      ::close(fd);
      if (acknowledged) return {};
      return fail("the running instance did not take the hand-over");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return fail(system_error("cannot reach the running instance"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void serve(int listener, std::function<void(Handover)> on_handover) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadPatience, sizeof(kReadPatience));
    ucred peer{};
    socklen_t length = sizeof(peer);
    bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
    std::string message;
    char buffer[4096];
    while (same_user && message.size() <= kMaxHandover) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      message.append(buffer, static_cast<std::size_t>(n));
    }
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (same_user && message.size() <= kMaxHandover && parsed.is_object() && parsed.contains("args") &&
        parsed["args"].is_array()) {
      Handover handover;
      for (const auto& a : parsed["args"])
        if (a.is_string()) handover.args.push_back(a.get<std::string>());
      if (auto cwd = parsed.find("cwd"); cwd != parsed.end() && cwd->is_string()) handover.cwd = cwd->get<std::string>();
      write_all(fd, "1");
      on_handover(std::move(handover));
    }
    ::close(fd);
  }
}

}  // namespace

Result<Claim> claim_instance(const std::string& identifier, const std::vector<std::string>& args,
                             const std::string& cwd, std::function<void(Handover)> on_handover) {
  std::string dir = runtime_dir(identifier);
  CORVANTIS_TRY(check_private(dir));
  std::string lock_path = dir + "/instance.lock", socket_path = dir + "/instance.sock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return fail(system_error("cannot open " + lock_path));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    if (!hand_over(socket_path, args, cwd)) return Claim::not_answered;
    return Claim::handed_over;
  }
  // The lock stays held (its descriptor open) for the life of the process.
  auto address = socket_address(socket_path);
  if (!address) return address.failure();
  ::unlink(socket_path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(system_error("socket"));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
      ::listen(listener, 8) != 0) {
    ::close(listener);
    return fail(system_error("cannot listen on " + socket_path));
  }
  std::thread(serve, listener, std::move(on_handover)).detach();
  return Claim::first;
}

}  // namespace corvantis::platform
