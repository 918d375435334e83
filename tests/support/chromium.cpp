/*
 * Runs a headless browser on one URL with a throwaway profile folder and clears both away
 * afterwards. The folder is made first; if that or the spawn fails, pid_ stays -1 and started() is
 * false. The process leads its own group, so the destructor can signal the whole group by the same
 * number.
 */
#include "support/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace corvantis::test {

bool Chromium::installed() { return ::access(kProgram, X_OK) == 0; }

Chromium::Chromium(const std::string& url) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvantis-chromium-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string.
  if (!::mkdtemp(pattern.data())) return;
  profile_ = pattern;
  // No traffic of its own: what reaches a test's peers is the page's.
  std::vector<std::string> args = {kProgram,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_};
  // Chromium will not start as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(url);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that its helper processes go with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, kProgram, &actions, &attributes, argv.data(), environ) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

Chromium::~Chromium() {
  // With pid_ at -1 the negated value would address process 1. The second kill ends helpers that
  // outlive their leader.
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::kill(-pid_, SIGKILL);
  }
  std::error_code ignored;
  if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
}

}  // namespace corvantis::test
