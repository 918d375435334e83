// Runs the built program as a child process for tests: lines in, lines out,
// with time-outs that only keep a broken run from hanging.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::test {

// The program under test, src/app/corvantis in the build folder.
std::string program_path();

// A fresh private folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Program {
 public:
  // How the program's standard output is handed to it.
  enum class Output { blocking, nonblocking };
  // `env` entries replace or add variables; an empty value removes one.
  Program(std::vector<std::string> args, std::map<std::string, std::string> env = {},
          Output output = Output::blocking);
  // Closes standard input and terminates the program if it still runs.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void send(const std::string& line);
  // Bytes as they are, no line feed added.
  void send_bytes(std::string_view bytes);
  void send(const nlohmann::json& value) { send(value.dump()); }
  void close_input();
  // The next line of standard output, or nullopt at end or after `wait`.
  std::optional<std::string> line(std::chrono::milliseconds wait = std::chrono::seconds(20));
  std::optional<nlohmann::json> message(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The next line of standard error that contains `marker`.
  std::optional<std::string> error_line(std::string_view marker, std::chrono::milliseconds wait = std::chrono::seconds(30));
  // True while the program's unread standard output fills its pipe.
  bool output_full() const;
  void signal(int number);
  int pid() const { return pid_; }
  // Ends the program now (SIGTERM) and reaps it.
  void terminate();
  // Exit status, or nullopt if it did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds wait = std::chrono::seconds(20));

 private:
  std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds wait);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_, err_buffer_;
  std::optional<int> status_;
};

// The environment of a window run with its own folders under `dir`, whose
// page runs `script_body` (saved as `name` in `dir`) and reports on standard
// error. The script may use I for the bridge, report() for the test,
// settle() for a call's outcome and until() to poll for a state. `frame_script_body`, when given, runs the
// same way in every frame inside the page.
std::map<std::string, std::string> window_env(const TempDir& dir, const std::string& name, std::string_view script_body,
                                              std::string_view frame_script_body = {});
// The page's next report, or nullopt at the end of standard error or after `wait`.
std::optional<nlohmann::json> next_page_report(Program& program, std::chrono::milliseconds wait = std::chrono::seconds(30));
// The page's next report that has one of `keys`; null at the end.
nlohmann::json page_report(Program& program, std::initializer_list<std::string_view> keys,
                           std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace corvantis::test
