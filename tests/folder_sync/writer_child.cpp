// Writes one collection file over and over. With two arguments it alternates
// two contents forever and says "writing" as each write starts; the
// durability test kills it mid-way. With a count and a letter it writes that
// letter's content so many times beside another writer of the same file, and
// fails on any failure other than finding the other writer at work.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "folder_sync/folder_sync.h"

namespace {

constexpr std::string_view kBusy = ": another program is writing this file at the same moment; nothing was changed.";

int write_forever(const char* root, const char* path) {
  for (unsigned i = 0;; ++i) {
    const std::string content(corvantis::folder_sync::kMaxFileBytes, i % 2 ? 'b' : 'a');
    std::printf("writing\n");
    std::fflush(stdout);
    auto written = corvantis::folder_sync::write(root, path, content);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  }
}

int write_beside_another(const char* root, const char* path, unsigned count, char letter) {
  const std::string content(256 * 1024, letter);
  for (unsigned i = 0; i < count; ++i) {
    auto written = corvantis::folder_sync::write(root, path, content);
    if (!written && !written.error().ends_with(kBusy)) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return write_forever(argv[1], argv[2]);
  if (argc == 5) return write_beside_another(argv[1], argv[2], std::strtoul(argv[3], nullptr, 10), argv[4][0]);
  return 2;
}
