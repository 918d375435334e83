/*
 * Decides two things: whether a page may call a command, and whether a URL matches the patterns
 * for opening. Both answers come from constant tables in this file, with no mutable state, so
 * calls may come in any order and from several threads. A command passes through two early grants
 * in check_access before it is looked up by binary search in the sorted table; a URL is tried
 * against each wildcard pattern until one matches. Whatever matches nothing is refused.
 */
#include "app/access.h"

#include <algorithm>
#include <string>

namespace corvantis::app {

namespace {

using namespace std::string_view_literals;

// The default sets of core:app, core:event, core:image, core:menu, core:path,
// core:resources, core:tray, core:webview, core:window, deep-link, opener,
// process and updater, expanded. Kept sorted for lookup (checked by a test).
constexpr std::string_view kAllowed[] = {
    "plugin:app|bundle_type"sv,
    "plugin:app|framework_version"sv,
    "plugin:app|identifier"sv,
    "plugin:app|name"sv,
    "plugin:app|register_listener"sv,
    "plugin:app|remove_listener"sv,
    "plugin:app|supports_multiple_windows"sv,
    "plugin:app|version"sv,
    "plugin:deep-link|get_current"sv,
    "plugin:event|emit"sv,
    "plugin:event|emit_to"sv,
    "plugin:event|listen"sv,
    "plugin:event|unlisten"sv,
    "plugin:image|from_bytes"sv,
    "plugin:image|from_path"sv,
    "plugin:image|new"sv,
    "plugin:image|rgba"sv,
    "plugin:image|size"sv,
    "plugin:menu|append"sv,
    "plugin:menu|create_default"sv,
    "plugin:menu|get"sv,
    "plugin:menu|insert"sv,
    "plugin:menu|is_checked"sv,
    "plugin:menu|is_enabled"sv,
    "plugin:menu|items"sv,
    "plugin:menu|new"sv,
    "plugin:menu|popup"sv,
    "plugin:menu|prepend"sv,
    "plugin:menu|remove"sv,
    "plugin:menu|remove_at"sv,
    "plugin:menu|set_accelerator"sv,
    "plugin:menu|set_as_app_menu"sv,
    "plugin:menu|set_as_help_menu_for_nsapp"sv,
    "plugin:menu|set_as_window_menu"sv,
    "plugin:menu|set_as_windows_menu_for_nsapp"sv,
    "plugin:menu|set_checked"sv,
    "plugin:menu|set_enabled"sv,
    "plugin:menu|set_icon"sv,
    "plugin:menu|set_text"sv,
    "plugin:menu|text"sv,
    "plugin:opener|open_url"sv,
    "plugin:opener|reveal_item_in_dir"sv,
    "plugin:path|basename"sv,
    "plugin:path|dirname"sv,
    "plugin:path|extname"sv,
    "plugin:path|is_absolute"sv,
    "plugin:path|join"sv,
    "plugin:path|normalize"sv,
    "plugin:path|resolve"sv,
    "plugin:path|resolve_directory"sv,
    "plugin:process|exit"sv,
    "plugin:process|restart"sv,
    "plugin:resources|close"sv,
    "plugin:tray|get_by_id"sv,
    "plugin:tray|new"sv,
    "plugin:tray|remove_by_id"sv,
    "plugin:tray|set_icon"sv,
    "plugin:tray|set_icon_as_template"sv,
    "plugin:tray|set_icon_with_as_template"sv,
    "plugin:tray|set_menu"sv,
    "plugin:tray|set_show_menu_on_left_click"sv,
    "plugin:tray|set_temp_dir_path"sv,
    "plugin:tray|set_title"sv,
    "plugin:tray|set_tooltip"sv,
    "plugin:tray|set_visible"sv,
    "plugin:updater|check"sv,
    "plugin:updater|download"sv,
    "plugin:updater|download_and_install"sv,
    "plugin:updater|install"sv,
    "plugin:webview|get_all_webviews"sv,
    "plugin:webview|internal_toggle_devtools"sv,
    "plugin:webview|webview_position"sv,
    "plugin:webview|webview_size"sv,
    "plugin:window|activity_name"sv,
    "plugin:window|available_monitors"sv,
    "plugin:window|current_monitor"sv,
    "plugin:window|cursor_position"sv,
    "plugin:window|get_all_windows"sv,
    "plugin:window|inner_position"sv,
    "plugin:window|inner_size"sv,
    "plugin:window|internal_toggle_maximize"sv,
    "plugin:window|is_always_on_top"sv,
    "plugin:window|is_closable"sv,
    "plugin:window|is_decorated"sv,
    "plugin:window|is_enabled"sv,
    "plugin:window|is_focused"sv,
    "plugin:window|is_fullscreen"sv,
    "plugin:window|is_maximizable"sv,
    "plugin:window|is_maximized"sv,
    "plugin:window|is_minimizable"sv,
    "plugin:window|is_minimized"sv,
    "plugin:window|is_resizable"sv,
    "plugin:window|is_visible"sv,
    "plugin:window|monitor_from_point"sv,
    "plugin:window|outer_position"sv,
    "plugin:window|outer_size"sv,
    "plugin:window|primary_monitor"sv,
    "plugin:window|scale_factor"sv,
    "plugin:window|scene_identifier"sv,
    "plugin:window|theme"sv,
    "plugin:window|title"sv,
};

// Compared whole and case-sensitively, so "main2" or "Main" gets none of the table's commands.
constexpr std::string_view kWindowLabel = "main";
// Kept out of the sorted table because its grant depends on local content alone, not on the window
// label.
constexpr std::string_view kChannelFetch = "plugin:__CHANNEL__|fetch";

// A pattern must cover the whole URL, so the text before "*" is a required prefix. "*" also
// matches nothing, which lets a bare "mailto:" through.
constexpr std::string_view kOpenerAllow[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// "*" matches any run of characters, "/" included; everything else itself.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy scan that remembers just the latest "*": an earlier one never needs revisiting, since a
  // later one can absorb whatever it would have taken. This avoids recursion; the worst case is
  // pattern length times text length.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for an empty run, so t stays put; resume marks where its run ends.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: let it swallow one more character and retry what follows it. With
      // "a*bc" on "abbc", the first try matches "b" and then fails "c" against the second "b";
      // resume goes from 1 to 2, and "bc" then matches the end.
      p = star + 1;
      t = ++resume;
    } else {
      // No star seen yet, so the literal prefix itself differs and nothing can make up for it.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

// The span views static storage, so it stays valid for the life of the program.
std::span<const std::string_view> allowed_commands() { return kAllowed; }

// The order matters: the channel command starts with "plugin:" and has no table entry, so it would
// be refused if the first test were dropped. From a page that isn't local it falls through to that
// refusal.
Result<void> check_access(std::string_view command, std::string_view window_label, bool local_content) {
  // Channel data needs no entry, but only our own page has channels: another
  // page must not read what was streamed to ours.
  if (command == kChannelFetch && local_content) return {};
  // The program's own commands carry no entries: our content may call them, no other page may.
  bool needs_access = command.starts_with("plugin:") || !local_content;
  // Reached only by local content with an unprefixed command; neither the name nor the window
  // label is checked here.
  if (!needs_access) return {};
  // Every entry is for local content in the window "main", and no webview label is named.
  bool granted = local_content && window_label == kWindowLabel &&
                 std::binary_search(std::begin(kAllowed), std::end(kAllowed), command);
  // The lookup relies on byte order, where "remove" comes before "remove_at". An entry added out
  // of place can make listed commands be refused.
  if (granted) return {};
  return fail("Command " + std::string(command) + " not allowed by ACL");
}

std::span<const std::string_view> opener_allow_patterns() { return kOpenerAllow; }

bool opener_allows(std::string_view url) {
  return std::any_of(std::begin(kOpenerAllow), std::end(kOpenerAllow),
                     [&](std::string_view pattern) { return wildcard_match(pattern, url); });
}

}  // namespace corvantis::app
