/*
 * Finds out how the program was installed. Variables set by the snap and flatpak runtimes decide
 * first; otherwise a small marker file beside the executable is read and reduced to a short plain
 * name, and nullopt means that neither gave an answer.
 */
#include "app/install_source.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "text/ascii.h"
#include "text/unicode.h"

namespace corvantis::app {

namespace {

constexpr std::size_t kMaxMarker = 32;

// A variable that exists but is empty counts as not set.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::string content;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, n);
  // fread returns 0 both at the end and on an error; after an error the part already read is
  // dropped.
  if (std::ferror(file.get())) return std::nullopt;
  return content;
}

bool is_marker_char(char c) {
  return text::ascii::is_alnum(c) || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> read_marker(const std::filesystem::path& dir) {
  std::optional<std::string> content = read_whole(dir / "installed-by");
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  std::string marker;
  // Bytes of multi-byte characters are never ASCII, so a byte walk drops them whole.
  for (char c : text::trim(*content)) {
    // Other characters are skipped, not refused: "My Store!" becomes "mystore".
    if (!is_marker_char(c)) continue;
    marker += text::ascii::lower(c);
    if (marker.size() == kMaxMarker) break;
  }
  if (marker.empty()) return std::nullopt;
  return marker;
}

std::optional<std::string> install_source() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path dir = ec ? std::filesystem::path() : exe.parent_path();
  // Tested before dir, so these answers hold even when the executable's path could not be read.
  if (env_set("SNAP")) return "snap";
  if (env_set("FLATPAK_ID")) return "flatpak";
  if (dir.empty()) return std::nullopt;
  return read_marker(dir);
}

}  // namespace corvantis::app
