// A writer killed in the middle of writing leaves the old file or the new
// one, whole, and the next write goes through.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "folder_sync/folder_sync.h"
#include "tree.h"

namespace corvantis::folder_sync {
namespace {

bool whole(const std::string& content) {
  return content.size() == kMaxFileBytes && (content == std::string(kMaxFileBytes, 'a') ||
                                             content == std::string(kMaxFileBytes, 'b'));
}

TEST(FolderDurability, AWriterKilledMidWriteLeavesTheOldOrTheNewFileWhole) {
  test::Tree tree;
  for (int round = 0; round < 5; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = CORVANTIS_WRITER_CHILD, root = tree.root(), path = "col/c.yaml";
    char* argv[] = {program.data(), root.data(), path.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Each round lets the child start a few more writes; the kill meets the last one.
    FILE* lines = ::fdopen(out[0], "r");
    char line[16];
    for (int done = 0; done < 2 + round && std::fgets(line, sizeof line, lines); ++done) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::fclose(lines);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

    auto content = read(tree.root(), path);
    ASSERT_TRUE(content.ok()) << content.error();
    ASSERT_TRUE(content->has_value());
    EXPECT_TRUE(whole(**content)) << "round " << round << ": " << (*content)->size() << " bytes";
  }
  // A temporary file the kill left behind does not stand in the way.
  ASSERT_TRUE(write(tree.root(), "col/c.yaml", "after").ok());
  EXPECT_EQ(read(tree.root(), "col/c.yaml").value(), "after");
  EXPECT_FALSE(tree.exists("col/c.yaml.corvantis-tmp"));
}

}  // namespace
}  // namespace corvantis::folder_sync
