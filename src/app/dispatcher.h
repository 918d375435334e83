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
#include "platform/platform.h"

namespace corvantis::app {

// The framework's argument decoder, for the rows below.
using platform::Args;

// One command: its name, where it runs, and its body (decode, run, reply).
// An HTTP call goes through the engine's hand-over: at once, unless its
// request is large enough to want a task.
struct Command {
  enum class Runs { inline_call, task, http };
  std::string_view name;
  Runs runs;
  void (*run)(platform::Call& call);
};

// The application's commands, one entry each.
std::span<const Command> commands();

// True when the name is one of ours; the call's reply is then ours to send.
bool dispatch(platform::Call& call);

}  // namespace corvantis::app
