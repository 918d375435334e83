// The user's folders: home, the XDG data and configuration folders, and the
// private runtime folder.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/detail.h"

namespace corvantis::platform {

namespace {

std::string xdg_dir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  // Start-up refuses to run without a home folder, so the fallback is never "/".
  auto home = home_dir();
  return (home ? *home : std::string()) + "/" + fallback;
}

}  // namespace

Result<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::string(home);
  // Without HOME, the user database; never a shared folder such as /tmp, where
  // other users could plant the files this program trusts.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return fail("Cannot find your home folder: HOME is not set and the user database names none for this user.");
}

std::string user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::string user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::string runtime_dir(std::string_view identifier) {
  std::string dir;
  struct stat st {};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode))
    dir = std::string(xdg) + "/" + std::string(identifier);
  else
    dir = "/tmp/" + std::string(identifier) + "-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

}  // namespace corvantis::platform
