// The command dispatcher: the one handler the framework is given for the
// program's own commands. It picks the command by its exact name, decodes the
// arguments in table order, runs the handler inline or as a task on the
// runtime, and encodes the reply; it owns no state and implements nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/reader.h"
#include "platform/platform.h"

namespace corvantis::app {

// Argument decoding with the framework's texts:
// "invalid args `KEY` for command `NAME`: DETAIL".
class Args {
 public:
  explicit Args(const platform::Call& call) : call_(call) {}
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // Absent or null gives nullopt.
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  // A page channel passed as "__CHANNEL__:N".
  Result<std::shared_ptr<Channel>> channel(std::string_view key) const;
  // A record by its own reader.
  template <class T>
  Result<T> record(std::string_view key, Result<T> (*read)(json::Reader&)) const {
    auto found = value(key);
    if (!found) return found.failure();
    auto decoded = json::from_value<T>(**found, read);
    if (!decoded) return invalid(key, decoded.error());
    return decoded;
  }

  // The value under `key`, or the missing-key / bytes-payload failure.
  Result<const nlohmann::json*> value(std::string_view key) const;
  // The failure for `key` with the given detail.
  Failure invalid(std::string_view key, std::string_view detail) const;

 private:
  const platform::Call& call_;
};

// One command: its name, where it runs, and its body (decode, run, reply).
struct Command {
  enum class Runs { inline_call, task };
  std::string_view name;
  Runs runs;
  void (*run)(platform::Call& call);
};

// The application's commands, one entry each.
std::span<const Command> commands();

// True when the name is one of ours; the call's reply is then ours to send.
bool dispatch(platform::Call& call);

}  // namespace corvantis::app
