// How this copy of the program was installed: "snap", "flatpak", or the
// word an installer left in the file "installed-by" beside the executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvantis::app {

// Never fails: anything it cannot tell gives nullopt.
std::optional<std::string> install_source();

// The normalised marker in DIR/installed-by: up to 32 of its ASCII letters,
// digits, "_" and "-", lower-cased; nullopt when the file is missing,
// unreadable, not UTF-8, or keeps no character.
std::optional<std::string> read_marker(const std::filesystem::path& dir);

}  // namespace corvantis::app
