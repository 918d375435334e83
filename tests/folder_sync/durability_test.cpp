// A writer killed in the middle of writing leaves the old file or the new
// one, whole, and the next write goes through; two programs writing one file
// leave one writer's whole content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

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

pid_t spawn_writer(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  return posix_spawn(&child, CORVANTIS_WRITER_CHILD, nullptr, nullptr, argv.data(), environ) == 0 ? child : -1;
}

TEST(FolderDurability, TwoProgramsWritingOneFileLeaveOneWritersWholeContent) {
  test::Tree tree;
  const std::string path = "col/c.yaml";
  const std::string a(256 * 1024, 'a'), c(256 * 1024, 'c');
  pid_t writers[] = {spawn_writer({CORVANTIS_WRITER_CHILD, tree.root(), path, "300", "a"}),
                     spawn_writer({CORVANTIS_WRITER_CHILD, tree.root(), path, "300", "c"})};
  ASSERT_GT(writers[0], 0);
  ASSERT_GT(writers[1], 0);
  int statuses[2] = {0, 0};
  for (int running = 2; running > 0;) {
    auto content = read(tree.root(), path);
    ASSERT_TRUE(content.ok()) << content.error();
    if (content->has_value()) {
      ASSERT_TRUE(**content == a || **content == c) << (*content)->size() << " bytes";
    }
    for (int i = 0; i < 2; ++i) {
      if (writers[i] > 0 && ::waitpid(writers[i], &statuses[i], WNOHANG) == writers[i]) {
        writers[i] = -1;
        --running;
      }
    }
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  const std::string last = tree.content(path);
  EXPECT_TRUE(last == a || last == c);
  EXPECT_FALSE(tree.exists("col/c.yaml.corvantis-tmp"));
}

TEST(FolderDurability, AWriteMeetingAnotherProgramsWriteLeavesBothFilesAlone) {
  test::Tree tree;
  tree.file("col/c.yaml", "old");
  tree.file("col/c.yaml.corvantis-tmp", "theirs, half wri");
  // What the other program holds while it fills its temporary file.
  const int theirs = ::open(tree.path("col/c.yaml.corvantis-tmp").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(theirs, 0);
  ASSERT_EQ(::flock(theirs, LOCK_EX | LOCK_NB), 0);

  auto written = write(tree.root(), "col/c.yaml", "mine");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), tree.path("col/c.yaml") +
                                 ": another program is writing this file at the same moment; nothing was changed.");
  EXPECT_EQ(tree.content("col/c.yaml"), "old");
  EXPECT_EQ(tree.content("col/c.yaml.corvantis-tmp"), "theirs, half wri");

  // Once the other program is gone, its leftover is taken over.
  ::close(theirs);
  ASSERT_TRUE(write(tree.root(), "col/c.yaml", "mine").ok());
  EXPECT_EQ(tree.content("col/c.yaml"), "mine");
  EXPECT_FALSE(tree.exists("col/c.yaml.corvantis-tmp"));
}

}  // namespace
}  // namespace corvantis::folder_sync
