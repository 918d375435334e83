// A private folder tree on the real file system for the folder tests,
// removed with the object (links inside are removed, never followed).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvantis::test {

class Tree {
 public:
  Tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvantis-folder-XXXXXX").string();
    // mkdtemp fills in the six X's in place and creates the directory, so the pattern must be a
    // writable string, and root_ is taken from it only after success.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test process.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would hold the same root_, and the first of the two to go would remove the folder under
  // the other.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  void file(std::string_view relative, std::string_view content) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::ofstream(path(relative), std::ios::binary) << content;
  }
  // A file of `size` zero bytes that takes no room on disk.
  void sparse(std::string_view relative, off_t size) const {
    file(relative, "");
    if (::truncate(path(relative).c_str(), size) != 0) throw std::runtime_error("truncate failed");
  }
  void dir(std::string_view relative) const { std::filesystem::create_directories(path(relative)); }
  // `to` is stored as given and need not exist; a relative one is resolved from the link's own
  // folder, not from root_.
  void link(std::string_view relative, const std::string& to) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::filesystem::create_symlink(to, path(relative));
  }
  void fifo(std::string_view relative) const {
    if (::mkfifo(path(relative).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  bool exists(std::string_view relative) const {
    struct stat st;
    // lstat looks at the link itself, so a link to nothing still counts as existing.
    return ::lstat(path(relative).c_str(), &st) == 0;
  }
  std::string content(std::string_view relative) const {
    // A file that cannot be opened reads as an empty string, just like an empty one.
    std::ifstream in(path(relative), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string root_;
};

}  // namespace corvantis::test
