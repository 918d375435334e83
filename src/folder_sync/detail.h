// Internals of the folder operations: descriptors, messages and the confined
// lookup of directories beneath a linked folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvantis::folder_sync::detail {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// "{path}: {the system's text for error}".
Failure os_failure(std::string_view path, int error);
Failure link_failure(std::string_view path);
Failure too_large_failure(std::string_view path);
Failure not_regular_failure(std::string_view path);

// A linked folder and a checked relative path inside it.
struct Target {
  std::string root;                   // as given: not normalised, not resolved
  std::vector<std::string> segments;  // empty for the root itself

  // The root followed by the first `count` segments, as messages show it.
  std::string shown(std::size_t count) const;
  std::string shown() const { return shown(segments.size()); }
};

// The root must be a full path; the relative text is empty or plain names
// joined by "/".
Result<Target> target_of(std::string_view root, std::string_view relative);

enum class Missing { stop, create };

// What the directory's handle serves: looking names up in it and changing
// them, which needs only search permission as far as the directory; or also
// reading its entries, which needs read permission on it.
enum class Handle { lookup, read };

// Opens the directory made of the root and the first `depth` segments, never
// following a link below the root. A directory on the way that does not exist
// gives no value (Missing::stop), or is created (Missing::create; a failure
// then names `created_shown`).
Result<std::optional<Fd>> open_dir(const Target& target, std::size_t depth, Handle handle, Missing missing,
                                   std::string_view created_shown = {});

// Reads an open regular file of at most kMaxFileBytes; a longer one fails
// with too_large_failure(shown), whatever its size said before.
Result<std::string> read_bounded(int fd, std::string_view shown);

// Opens `name` in `dir` (never waiting, following a link only with `follow`)
// and reads it through read_bounded when the open file is regular; its
// content must be UTF-8. A name that is gone gives no value.
Result<std::optional<std::string>> read_regular(int dir, const char* name, bool follow, std::string_view shown);

}  // namespace corvantis::folder_sync::detail
