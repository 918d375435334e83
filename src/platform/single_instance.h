// One running instance per user: a lock file and a Unix socket in a private
// runtime folder named after the application's identifier.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvantis::platform {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// not_answered: another instance holds the claim but did not take the hand-over.
enum class Claim { first, handed_over, not_answered };

// Claims the instance, or hands `args` and `cwd` to the one already running.
// The first instance then gets each later start through `on_handover`, called
// on a listener thread.
Result<Claim> claim_instance(const std::string& identifier, const std::vector<std::string>& args,
                             const std::string& cwd, std::function<void(Handover)> on_handover);

}  // namespace corvantis::platform
