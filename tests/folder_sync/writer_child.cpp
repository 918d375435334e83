// Writes one collection file over and over, alternating two contents, and
// says "writing" as each write starts; the durability test kills it mid-way.
#include <cstdio>
#include <string>

#include "folder_sync/folder_sync.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  for (unsigned i = 0;; ++i) {
    const std::string content(corvantis::folder_sync::kMaxFileBytes, i % 2 ? 'b' : 'a');
    std::printf("writing\n");
    std::fflush(stdout);
    auto written = corvantis::folder_sync::write(argv[1], argv[2], content);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  }
}
