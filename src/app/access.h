// Which commands a page may call, and which links the opener may open.
//
// The table is the program's one capability resolved when the program is
// built: the framework's and plug-ins' default command sets, granted to the
// window "main" for our own content only. Nothing changes it at run time.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"

namespace corvantis::app {

// The full names ("plugin:window|is_visible") granted to "main", sorted.
std::span<const std::string_view> allowed_commands();

// The check made before any call runs. Framework and plug-in commands
// ("plugin:…") need an entry for the caller; the program's own commands and
// the channel-data fetch pass from our own content and are refused to any
// other page. Fails with "Command NAME not allowed by ACL".
Result<void> check_access(std::string_view command, std::string_view window_label, bool local_content);

// The opener's scope: mail, telephone, plain HTTP and HTTPS links, matched
// case-sensitively against the whole URL text.
std::span<const std::string_view> opener_allow_patterns();
bool opener_allows(std::string_view url);

}  // namespace corvantis::app
