// Reading, writing and removing one collection file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "folder_sync/detail.h"
#include "folder_sync/folder_sync.h"
#include "text/unicode.h"

namespace corvantis::folder_sync {

using detail::Fd;
using detail::Handle;
using detail::Missing;
using detail::os_failure;

namespace {

// Opening a FIFO or a device could block or act on the device; only regular
// files are opened, and the open never waits.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

Result<std::optional<std::string>> detail::read_regular(int dir, const char* name, bool follow,
                                                        std::string_view shown) {
  Fd file(::openat(dir, name, kReadFlags | (follow ? 0 : O_NOFOLLOW)));
  if (!file) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP && !follow) return detail::link_failure(shown);
    return os_failure(shown, errno);
  }
  // Checked again on the open file: the name may have been replaced since.
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return os_failure(shown, errno);
  if (S_ISDIR(st.st_mode)) return os_failure(shown, EISDIR);
  if (!S_ISREG(st.st_mode)) return detail::not_regular_failure(shown);
  auto content = detail::read_bounded(file.get(), shown);
  if (!content) return content.failure();
  if (!text::is_valid_utf8(*content)) return fail(std::string(shown) + ": Content is not valid UTF-8");
  return std::optional<std::string>(std::move(*content));
}

namespace {

Result<std::optional<std::string>> read_file(int dir, const char* name, bool follow, std::string_view shown) {
  struct stat st;
  if (::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return os_failure(shown, errno);
  }
  if (S_ISLNK(st.st_mode)) return detail::link_failure(shown);
  if (S_ISDIR(st.st_mode)) return os_failure(shown, EISDIR);
  if (!S_ISREG(st.st_mode)) return detail::not_regular_failure(shown);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return detail::too_large_failure(shown);
  return detail::read_regular(dir, name, follow, shown);
}

// The target's own name, looked at without following it: a link is refused.
Result<void> refuse_link(int dir, const std::string& name, std::string_view shown, bool* exists) {
  struct stat st;
  *exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!*exists) {
    if (errno == ENOENT) return {};
    return os_failure(shown, errno);
  }
  if (S_ISLNK(st.st_mode)) return detail::link_failure(shown);
  return {};
}

// "login.yaml" is written through "login.yaml.corvantis-tmp", "notes"
// through "notes..corvantis-tmp".
std::string temporary_name(std::string_view name) {
  const bool has_extension = name.size() > 1 && name.find('.', 1) != std::string_view::npos;
  return std::string(name) + (has_extension ? "" : ".") + ".corvantis-tmp";
}

// Two writes of one file in this process would share its temporary file;
// each target (by its directory's identity and its name) gets its own lock.
std::shared_ptr<std::mutex> target_lock(const struct stat& dir, const std::string& name) {
  using Key = std::tuple<dev_t, ino_t, std::string>;
  static std::mutex guard;
  static std::map<Key, std::weak_ptr<std::mutex>> locks;
  std::lock_guard held(guard);
  if (locks.size() > 256) std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[Key{dir.st_dev, dir.st_ino, name}];
  auto lock = slot.lock();
  if (!lock) slot = lock = std::make_shared<std::mutex>();
  return lock;
}

Result<void> write_all(int fd, std::string_view content, std::string_view shown) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(shown, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Failure busy_failure(std::string_view shown) {
  return fail(std::string(shown) + ": another program is writing this file at the same moment; nothing was changed.");
}

// Every writer holds an exclusive lock on its temporary file from opening it
// until it has been renamed, since writers in other programs share its name.
// A locked temporary file belongs to such a writer and is left alone; an
// unlocked one is what a write that died left behind, and is taken over.
Result<Fd> claim_temporary(int dir, const std::string& temporary, mode_t mode, std::string_view shown) {
  // Each try loses only to a writer that moved the file on meanwhile.
  constexpr int kTries = 8;
  for (int tries = 0; tries < kTries; ++tries) {
    Fd file(::openat(dir, temporary.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!file) {
      const int error = errno;
      // A planted link or socket goes, not what a link points at.
      if ((error == ELOOP || error == ENXIO) && ::unlinkat(dir, temporary.c_str(), 0) == 0) continue;
      return os_failure(shown, error);
    }
    // A file system without locks is written as before, unguarded.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return busy_failure(shown);
    struct stat held, named;
    if (::fstat(file.get(), &held) != 0) return os_failure(shown, errno);
    // Renamed into place, or replaced, between the open and the lock.
    if (::fstatat(dir, temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
      continue;
    // A pipe, or a second name of some other file, is not ours to fill.
    if (!S_ISREG(held.st_mode) || held.st_nlink != 1) {
      if (::unlinkat(dir, temporary.c_str(), 0) != 0) return os_failure(shown, errno);
      continue;
    }
    if (::ftruncate(file.get(), 0) != 0) return os_failure(shown, errno);
    return file;
  }
  return busy_failure(shown);
}

// The file being replaced may hold tokens that only its owner may read: the
// temporary file takes its permission bits before it holds anything. (Owner
// and group cannot be carried over: the new file is the writer's.)
Result<void> keep_permissions(int dir, const std::string& name, int file, std::string_view shown) {
  struct stat replaced;
  if (::fstatat(dir, name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return os_failure(shown, errno);
  }
  if (S_ISREG(replaced.st_mode) && ::fchmod(file, replaced.st_mode & 0777) != 0) return os_failure(shown, errno);
  return {};
}

// Fills the claimed temporary file and flushes it to disk.
Result<void> write_temporary(int file, std::string_view content, std::string_view shown) {
  CORVANTIS_TRY(write_all(file, content, shown));
  if (::fsync(file) != 0) return os_failure(shown, errno);
  return {};
}

}  // namespace

Result<std::optional<std::string>> read(std::string_view root, std::string_view path) {
  auto target = detail::target_of(root, path);
  if (!target) return target.failure();
  // The root itself may be reached through a link; reading it fails as a directory.
  if (target->segments.empty()) return read_file(AT_FDCWD, target->root.c_str(), true, target->root);
  auto dir = detail::open_dir(*target, target->segments.size() - 1, Handle::lookup, Missing::stop);
  if (!dir) return dir.failure();
  if (!*dir) return std::optional<std::string>();
  return read_file((*dir)->get(), target->segments.back().c_str(), false, target->shown());
}

Result<void> write(std::string_view root, std::string_view path, std::string_view content) {
  auto target = detail::target_of(root, path);
  if (!target) return target.failure();
  if (target->segments.empty()) return fail("Name a file inside the linked folder.");
  const std::string shown = target->shown();
  if (content.size() > kMaxFileBytes)
    return fail("The content for " + shown + " is larger than 1 MiB, the most a collection file may hold.");
  const std::size_t depth = target->segments.size() - 1;
  auto opened = detail::open_dir(*target, depth, Handle::lookup, Missing::create, target->shown(depth));
  if (!opened) return opened.failure();
  if (!*opened) return os_failure(target->shown(depth), ENOENT);
  const Fd dir = std::move(**opened);
  const std::string& name = target->segments.back();
  bool exists = false;
  CORVANTIS_TRY(refuse_link(dir.get(), name, shown, &exists));
  // The rename is flushed through a handle that can be synced.
  const Fd flushed(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!flushed) return os_failure(target->shown(depth), errno);

  struct stat dir_stat;
  if (::fstat(dir.get(), &dir_stat) != 0) return os_failure(shown, errno);
  const auto lock = target_lock(dir_stat, name);
  std::lock_guard held(*lock);
  const std::string temporary = temporary_name(name);
  // A failed write leaves its temporary file; the next write replaces it.
  // Replacing a file, it starts private until it has that file's bits; a new
  // file is created as the process's umask says.
  auto file = claim_temporary(dir.get(), temporary, exists ? 0600 : 0666, shown);
  if (!file) return file.failure();
  CORVANTIS_TRY(keep_permissions(dir.get(), name, file->get(), shown));
  CORVANTIS_TRY(write_temporary(file->get(), content, shown));
  // Renamed while still locked, so no other writer can take it over half-way.
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return os_failure(shown, error);
  }
  // The rename itself reaches the disk only with its directory.
  if (::fsync(flushed.get()) != 0) return os_failure(shown, errno);
  return {};
}

Result<void> remove(std::string_view root, std::string_view path) {
  auto target = detail::target_of(root, path);
  if (!target) return target.failure();
  if (target->segments.empty()) return fail("Name a file inside the linked folder.");
  const std::size_t depth = target->segments.size() - 1;
  auto dir = detail::open_dir(*target, depth, Handle::lookup, Missing::stop);
  if (!dir) return dir.failure();
  if (!*dir) return {};
  const std::string& name = target->segments.back();
  bool exists = false;
  CORVANTIS_TRY(refuse_link((*dir)->get(), name, target->shown(), &exists));
  if (!exists) return {};
  if (::unlinkat((*dir)->get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return os_failure(target->shown(), errno);
  }
  // Directories the removal left empty go too, up to (never including) the root.
  for (std::size_t level = depth; level > 0; --level) {
    auto parent = detail::open_dir(*target, level - 1, Handle::lookup, Missing::stop);
    if (!parent || !*parent) break;
    if (::unlinkat((*parent)->get(), target->segments[level - 1].c_str(), AT_REMOVEDIR) != 0) break;
  }
  return {};
}

}  // namespace corvantis::folder_sync
