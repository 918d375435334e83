// Checked paths and the confined lookup of directories beneath a root.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "folder_sync/detail.h"
#include "folder_sync/folder_sync.h"
#include "text/ascii.h"

namespace corvantis::folder_sync::detail {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Failure os_failure(std::string_view path, int error) {
  return fail(std::string(path) + ": " + std::system_category().message(error));
}

Failure link_failure(std::string_view path) {
  return fail(std::string(path) + " is a link; linked folders are not followed.");
}

Failure too_large_failure(std::string_view path) {
  return fail(std::string(path) + " is larger than 1 MiB, the most a collection file may hold.");
}

Failure not_regular_failure(std::string_view path) { return fail(std::string(path) + ": Not a regular file"); }

std::string Target::shown(std::size_t count) const {
  std::string out = root;
  for (std::size_t i = 0; i < count; ++i) {
    if (out.empty() || out.back() != '/') out += '/';
    out += segments[i];
  }
  return out;
}

namespace {

bool is_plain_name(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // "c:" at the start would name a drive where drives exist; refused everywhere alike.
  return !(segment.size() >= 2 && text::ascii::is_alpha(segment[0]) && segment[1] == ':');
}

Result<std::vector<std::string>> inside(std::string_view relative) {
  std::vector<std::string> segments;
  if (relative.empty()) return segments;
  auto refused = [&] { return fail(std::string(relative) + " is not a path inside the linked folder."); };
  if (relative.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return refused();
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view segment = relative.substr(start, end - start);
    if (!is_plain_name(segment)) return refused();
    segments.emplace_back(segment);
    if (end == relative.size()) break;
    start = end + 1;
  }
  return segments;
}

constexpr int kDirFlags = O_DIRECTORY | O_CLOEXEC;

// Kernels before 5.6 lack openat2; the walk below then does all the work.
std::atomic<bool> openat2_missing{false};

// The whole relative path in one lookup that follows no link and never
// leaves `root`. Any failure leaves the diagnosis to the walk.
Fd open_beneath(int root, const std::string& relative, int access) {
  if (openat2_missing.load(std::memory_order_relaxed)) return Fd();
  open_how how{};
  how.flags = static_cast<std::uint64_t>(access | kDirFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
  return Fd(static_cast<int>(fd));
}

// A new directory lasts a crash only once the directory holding it is flushed.
Result<void> sync_directory(int at, const char* name, std::string_view created_shown) {
  Fd dir(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return os_failure(created_shown, errno);
  return {};
}

// mkdir -p of the root itself, which may be reached through links.
Result<void> create_root(const std::string& root, std::string_view created_shown) {
  for (std::size_t end = 1; end <= root.size(); ++end) {
    if (end < root.size() && root[end] != '/') continue;
    if (root[end - 1] == '/') continue;
    const std::string dir = root.substr(0, end);
    if (::mkdir(dir.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return os_failure(created_shown, errno);
    }
    const std::size_t slash = dir.find_last_not_of('/', dir.rfind('/'));
    CORVANTIS_TRY(sync_directory(AT_FDCWD, slash == std::string::npos ? "/" : dir.substr(0, slash + 1).c_str(),
                                 created_shown));
  }
  return {};
}

}  // namespace

Result<Target> target_of(std::string_view root, std::string_view relative) {
  if (root.find('\0') != std::string_view::npos) return os_failure(root, EINVAL);
  if (root.empty() || root[0] != '/') return fail("The folder must be a full path.");
  auto segments = inside(relative);
  if (!segments) return segments.failure();
  return Target{std::string(root), std::move(*segments)};
}

namespace {

// The root as given: not checked for links, since a linked folder may itself
// be reached through one.
Result<std::optional<Fd>> open_root(const Target& target, int access, Missing missing,
                                    std::string_view created_shown) {
  const int flags = access | kDirFlags;
  Fd root(::open(target.root.c_str(), flags));
  if (!root && errno == ENOENT && missing == Missing::create) {
    CORVANTIS_TRY(create_root(target.root, created_shown));
    root = Fd(::open(target.root.c_str(), flags));
  }
  if (root) return std::optional<Fd>(std::move(root));
  const int error = errno;
  if (error == ENOENT && missing == Missing::stop) return std::optional<Fd>();
  // A file where a directory should be: the next name on the way cannot be looked up.
  if (error == ENOTDIR) return os_failure(target.shown(std::min<std::size_t>(1, target.segments.size())), ENOTDIR);
  return os_failure(target.root, error);
}

// One name at a time from the directory handle before it, so that a name
// swapped for a link meanwhile is refused rather than followed; also what
// tells why the one lookup beneath the root failed.
Result<std::optional<Fd>> walk_down(Fd current, const Target& target, std::size_t depth, int last_access,
                                    Missing missing, std::string_view created_shown) {
  const std::size_t n = target.segments.size();
  // A name replaced between the open and the look at it is tried again.
  constexpr int kTries = 8;
  for (std::size_t i = 0, tries = 0; i < depth;) {
    const char* name = target.segments[i].c_str();
    const int flags = (i + 1 == depth ? last_access : O_PATH) | kDirFlags | O_NOFOLLOW;
    Fd next(::openat(current.get(), name, flags));
    if (!next && errno == ENOENT && missing == Missing::create) {
      if (::mkdirat(current.get(), name, 0777) == 0)
        CORVANTIS_TRY(sync_directory(current.get(), ".", created_shown));
      else if (errno != EEXIST)
        return os_failure(created_shown, errno);
      next = Fd(::openat(current.get(), name, flags));
    }
    if (!next) {
      const int error = errno;
      if (error == ENOENT && missing == Missing::stop) return std::optional<Fd>();
      struct stat st;
      if ((error == ENOTDIR || error == ELOOP) && ::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return link_failure(target.shown(i + 1));
        if (S_ISDIR(st.st_mode) && ++tries < kTries) continue;
        return os_failure(target.shown(std::min(i + 2, n)), ENOTDIR);
      }
      return os_failure(target.shown(i + 1), error);
    }
    current = std::move(next);
    ++i;
    tries = 0;
  }
  return std::optional<Fd>(std::move(current));
}

}  // namespace

Result<std::optional<Fd>> open_dir(const Target& target, std::size_t depth, Handle handle, Missing missing,
                                   std::string_view created_shown) {
  // Directories on the way are only passed through: like looking at each
  // name in turn, that fails only where a name cannot be looked up.
  const int last_access = handle == Handle::read ? O_RDONLY : O_PATH;
  auto root = open_root(target, depth == 0 ? last_access : O_PATH, missing, created_shown);
  if (!root || !*root || depth == 0) return root;
  std::string relative;
  for (std::size_t i = 0; i < depth; ++i) (relative += i ? "/" : "") += target.segments[i];
  if (Fd beneath = open_beneath((*root)->get(), relative, last_access)) return std::optional<Fd>(std::move(beneath));
  return walk_down(std::move(**root), target, depth, last_access, missing, created_shown);
}

Result<std::string> read_bounded(int fd, std::string_view shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_failure(shown, errno);
  // One byte more than allowed tells a file that grew past the bound.
  constexpr std::size_t kWant = kMaxFileBytes + 1;
  std::string out;
  out.resize(st.st_size > 0 ? std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kWant) : 4096);
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (out.size() >= kWant) break;
      out.resize(std::min(out.size() * 2, kWant));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(shown, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxFileBytes) return too_large_failure(shown);
  out.resize(got);
  return out;
}

}  // namespace corvantis::folder_sync::detail
