// Shared pieces of the agent's tests: a private settings folder and a
// notifier that records what the agent reported.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "web_agent/detail.h"

namespace corvantis::web_agent::testing {

class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvantis-agent-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What the agent told its owner, in order: "pairing <origin> <code>" and "changed".
struct Record {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

class RecordingNotifier final : public Notifier {
 public:
  explicit RecordingNotifier(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void pairing_requested(const PendingPairing& p) override { add("pairing " + p.origin + " " + p.code); }
  void changed() override { add("changed"); }

 private:
  void add(std::string event) {
    std::lock_guard lock(record_->mutex);
    record_->events.push_back(std::move(event));
  }
  std::shared_ptr<Record> record_;
};

}  // namespace corvantis::web_agent::testing
