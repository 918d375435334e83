// Collection files in folders the user links: list the ".yaml" files, and
// read, write and remove any one regular file, confined to the linked folder;
// and this computer's name.
//
// The core keeps no list of linked folders: every call names the folder (the
// root, a full path) and a relative path inside it. Paths never climb out,
// never pass through a link, and everything on the way is opened through
// directory handles so that a component swapped for a link mid-call cannot
// lead outside either. Writes go through a temporary file that is flushed and
// moved over the target, so a crash leaves the old file or the new one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvantis::folder_sync {

// One collection file found by a listing: its path relative to the listed
// directory (components joined by "/") and its whole content.
struct FolderFile {
  std::string path;
  std::string content;
};

// A listing as a JSON array of {"path","content"} objects, in walk order.
// Takes the files: each content is let go once written, so a large listing
// is not held twice.
std::string to_json_text(std::vector<FolderFile> files);

// A collection file holds at most this much; read and write use the same
// bound, so whatever the program writes it can read and list again.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// A listing stops at this many files...
inline constexpr std::size_t kMaxFiles = 20000;
// ...and at this much JSON text in all, escapes included; the reply holds
// every file at once.
inline constexpr std::size_t kMaxListingBytes = 256 * 1024 * 1024;
// Directories below the listed one are read down to this depth.
inline constexpr unsigned kMaxDepth = 32;

// The operations, synchronous; each returns its result or one sentence.
Result<std::vector<FolderFile>> list(std::string_view root, std::string_view dir);
// No value when the file does not exist.
Result<std::optional<std::string>> read(std::string_view root, std::string_view path);
Result<void> write(std::string_view root, std::string_view path, std::string_view content);
Result<void> remove(std::string_view root, std::string_view path);

// This computer's name: the first non-blank of COMPUTERNAME, HOSTNAME,
// /etc/hostname and the system's host name, trimmed; empty when none is.
std::string folder_sync_device_name();

// The commands: each runs its operation on the runtime's blocking pool and
// hands the result to `done` there.
void folder_sync_list(std::string root, std::string dir,
                      std::function<void(Result<std::vector<FolderFile>>)> done);
void folder_sync_read(std::string root, std::string path,
                      std::function<void(Result<std::optional<std::string>>)> done);
void folder_sync_write(std::string root, std::string path, std::string content,
                       std::function<void(Result<void>)> done);
void folder_sync_remove(std::string root, std::string path, std::function<void(Result<void>)> done);

}  // namespace corvantis::folder_sync
