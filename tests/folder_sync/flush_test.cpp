// What a write asks of the disk, watched from inside this executable: fsync
// and renameat stand in front of the C library's, note each call and can be
// made to fail. A killed writer leaves the page cache whole, so only the
// calls themselves show a flush gone missing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "folder_sync/folder_sync.h"
#include "tree.h"

namespace {

struct Watch {
  std::mutex guard;
  bool on = false;
  std::vector<std::string> calls;
  std::string failing;  // "fsync file" or "fsync folder": that call fails with EIO
};

Watch& watch() {
  static Watch w;
  return w;
}

void start_watching(const std::string& failing) {
  Watch& w = watch();
  std::lock_guard held(w.guard);
  w.on = true;
  w.calls.clear();
  w.failing = failing;
}

std::vector<std::string> stop_watching() {
  Watch& w = watch();
  std::lock_guard held(w.guard);
  w.on = false;
  return std::move(w.calls);
}

// The call's name, noted while watching; true when it is to fail.
bool note(const std::string& call) {
  Watch& w = watch();
  std::lock_guard held(w.guard);
  if (!w.on) return false;
  w.calls.push_back(call);
  return call == w.failing;
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st;
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (note(folder ? "fsync folder" : "fsync file")) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto real = reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
  note(std::string("rename ") + from + " " + to);
  return real(from_dir, from, to_dir, to);
}

namespace corvantis::folder_sync {
namespace {

TEST(FolderFlush, AWriteFlushesTheFileThenRenamesThenFlushesTheFolder) {
  const std::string rename = "rename c.yaml.corvantis-tmp c.yaml";
  const struct {
    std::string failing;
    std::vector<std::string> calls;
    std::string outcome;
    std::string content;  // what the file holds after the write
  } cases[] = {
      {"", {"fsync file", rename, "fsync folder"}, "(ok)", "new"},
      {"fsync file", {"fsync file"}, ": Input/output error", "old"},
      // Renamed already: the new content stays, but the write does not count as done.
      {"fsync folder", {"fsync file", rename, "fsync folder"}, ": Input/output error", "new"},
  };
  for (const auto& c : cases) {
    test::Tree tree;
    tree.file("col/c.yaml", "old");
    start_watching(c.failing);
    auto written = write(tree.root(), "col/c.yaml", "new");
    const std::vector<std::string> calls = stop_watching();
    EXPECT_EQ(calls, c.calls) << c.failing;
    EXPECT_EQ(written.ok() ? "(ok)" : written.error(), c.outcome == "(ok)" ? c.outcome : tree.path("col/c.yaml") + c.outcome)
        << c.failing;
    EXPECT_EQ(tree.content("col/c.yaml"), c.content) << c.failing;
  }
}

}  // namespace
}  // namespace corvantis::folder_sync
