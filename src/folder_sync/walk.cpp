// The listing: a depth-first walk in byte order of names, collecting the
// ".yaml" files of a linked folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "folder_sync/detail.h"
#include "folder_sync/folder_sync.h"
#include "json/writer.h"
#include "text/unicode.h"

namespace corvantis::folder_sync {

using detail::Fd;

namespace {

struct Entry {
  std::string name;
  unsigned char type;  // DT_* from the directory, DT_UNKNOWN when it does not say
};

struct Walk {
  std::string base_shown;
  std::vector<FolderFile> files;
  // The listing's JSON text so far: the brackets, each file with a comma
  // (one more than there are).
  std::size_t bytes = 1;
};

// All entries of an open directory, sorted by name bytes; the handle stays open.
std::vector<Entry> entries_of(int dir) {
  std::vector<Entry> entries;
  DIR* stream = ::fdopendir(::dup(dir));
  if (!stream) return entries;
  errno = 0;
  // A read error ends the entries: what cannot be read is left out.
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
  ::closedir(stream);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// What one file adds to the listing's JSON text, its comma included.
std::size_t encoded_size(std::string_view path, std::string_view content) {
  constexpr std::size_t kPunctuation = std::string_view(R"({"path":,"content":},)").size();
  return kPunctuation + json::quoted_size(path) + json::quoted_size(content);
}

bool is_collection_name(std::string_view name) { return name.size() >= 5 && name.ends_with(".yaml"); }

// The file's content when it is a regular collection file that fits; nothing
// for anything that cannot be read, is too large or is not UTF-8.
std::optional<std::string> collection_content(int dir, const char* name) {
  auto content = detail::read_regular(dir, name, false, {});
  if (!content || !*content) return std::nullopt;
  return std::move(**content);
}

Result<void> walk(int dir, const std::string& prefix, unsigned depth, Walk& state) {
  for (const Entry& entry : entries_of(dir)) {
    const char* name = entry.name.c_str();
    unsigned char type = entry.type;
    struct stat st;
    bool have_stat = false;
    if (type == DT_UNKNOWN || (type == DT_REG && is_collection_name(entry.name))) {
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    const std::string path = prefix + text::lossy_utf8(entry.name);
    if (type == DT_DIR) {
      if (entry.name[0] == '.' || entry.name == "node_modules" || depth + 1 > kMaxDepth) continue;
      Fd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        // Gone, or replaced by a link or a file since it was listed.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
        return detail::os_failure(state.base_shown + "/" + path, errno);
      }
      CORVANTIS_TRY(walk(sub.get(), path + "/", depth + 1, state));
      continue;
    }
    // Links are never followed; pipes, devices and sockets are no collection files.
    if (type != DT_REG || !is_collection_name(entry.name)) continue;
    if (!have_stat || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) continue;
    if (state.files.size() >= kMaxFiles) return fail("The folder holds too many files to be a collection folder.");
    auto content = collection_content(dir, name);
    if (!content) continue;
    // Escaped, a control byte takes six: the reply is what is bounded.
    state.bytes += encoded_size(path, *content);
    if (state.bytes > kMaxListingBytes)
      return fail("The folder's collection files make a listing of more than 256 MiB, too much to send at once.");
    state.files.push_back({path, std::move(*content)});
  }
  return {};
}

}  // namespace

Result<std::vector<FolderFile>> list(std::string_view root, std::string_view dir) {
  auto target = detail::target_of(root, dir);
  if (!target) return target.failure();
  auto base = detail::open_dir(*target, target->segments.size(), detail::Handle::read, detail::Missing::stop);
  if (!base) return base.failure();
  if (!*base) return std::vector<FolderFile>();
  Walk state;
  state.base_shown = target->shown();
  if (!state.base_shown.empty() && state.base_shown.back() == '/') state.base_shown.pop_back();
  CORVANTIS_TRY(walk((*base)->get(), "", 0, state));
  return std::move(state.files);
}

std::string to_json_text(std::vector<FolderFile> files) {
  json::TextWriter out;
  std::size_t size = 1;
  for (const auto& file : files) size += encoded_size(file.path, file.content);
  out.reserve(std::max<std::size_t>(size, 2));
  out.begin_array();
  for (auto& file : files) {
    out.begin_object().key("path").string(file.path).key("content").string(file.content).end_object();
    std::string().swap(file.content);
  }
  out.end_array();
  return out.take();
}

}  // namespace corvantis::folder_sync
