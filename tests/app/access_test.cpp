/*
 * Checks which commands a window may call and which URLs may be opened, by giving fixed inputs to
 * the plain functions of app/access.h. One test pins the shape of the allowed list, and another
 * tries chosen commands with a window label and a local or remote origin. A third feeds the whole
 * list back through check_access, so that list and check cannot drift apart. URLs have a table of
 * their own, and the tests share no state.
 */
#include "app/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace corvantis::app {
namespace {

TEST(AccessList, Holds101SortedNamesInThirteenGroups) {
  auto names = allowed_commands();
  ASSERT_EQ(names.size(), 101u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // is_sorted accepts equal neighbours, so duplicates need this second check. It finds them all
  // because sorting puts equal names side by side.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  std::map<std::string, int> per_group;
  for (auto name : names) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    auto bar = name.find('|');
    ASSERT_NE(bar, std::string_view::npos) << name;
    // 7 is the length of "plugin:". In "plugin:window|is_visible" the bar is at 13, so substr(7,
    // 6) gives "window".
    ++per_group[std::string(name.substr(7, bar - 7))];
  }
  const std::map<std::string, int> expected = {
      {"app", 8},   {"event", 4},    {"image", 5},  {"menu", 22},     {"path", 8},
      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}, {"deep-link", 1},
      {"opener", 2}, {"process", 2}, {"updater", 4},
  };
  // Compares whole maps, so an unexpected group fails as surely as a missing one. The expected
  // counts add up to 101.
  EXPECT_EQ(per_group, expected);
}

// Names and labels match exactly: "Main" or a trailing space is refused. A name without the
// "plugin:" prefix is not looked up here, so even "no_such_command" passes when local.
TEST(AccessCheck, AdmitsAndRefusesByNameLabelAndOrigin) {
  struct Case {
    std::string command;
    std::string label;
    bool local;
    bool admitted;
  } cases[] = {
      {"plugin:window|is_visible", "main", true, true},
      {"plugin:window|is_visible", "main", false, false},
      {"plugin:window|is_visible", "second", true, false},
      {"plugin:window|is_visible", "Main", true, false},
      {"plugin:window|is_visible", "", true, false},
      {"plugin:app|framework_version", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:deep-link|get_current", "main", true, true},
      // Outside the granted sets.
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:app|default_window_icon", "main", true, false},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:unknown|thing", "main", true, false},
      {"plugin:", "main", true, false},
      {"plugin:window|is_visible ", "main", true, false},
      // The program's own commands: from our content only, whatever the window.
      {"install_source", "main", true, true},
      {"execute_http", "main", true, true},
      {"no_such_command", "main", true, true},
      {"install_source", "second", true, true},
      {"install_source", "main", false, false},
      // The channel-data fetch needs no entry.
      {"plugin:__CHANNEL__|fetch", "main", true, true},
      {"plugin:__CHANNEL__|fetch", "second", true, true},
      {"plugin:__CHANNEL__|fetch", "main", false, false},
  };
  for (const auto& c : cases) {
    auto result = check_access(c.command, c.label, c.local);
    EXPECT_EQ(result.ok(), c.admitted) << c.command << " from " << c.label << (c.local ? " (local)" : " (remote)");
    if (!c.admitted) {
      // The message is the same whether name, label or origin caused the refusal.
      EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(AccessCheck, EveryListedNameIsAdmittedOnlyToLocalMain) {
  for (auto name : allowed_commands()) {
    EXPECT_TRUE(check_access(name, "main", true).ok()) << name;
    EXPECT_FALSE(check_access(name, "main", false).ok()) << name;
    EXPECT_FALSE(check_access(name, "other", true).ok()) << name;
  }
}

TEST(OpenerScope, AdmitsMailTelephoneHttpAndHttpsOnly) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a/b?c=d#e", true},
      {"http://example.com", true},
      {"http://", true},
      {"mailto:someone@example.com", true},
      {"tel:+4930123456", true},
      {"mailto:", true},
      {"HTTPS://EXAMPLE.COM", false},
      {"Https://example.com", false},
      {"file:///etc/passwd", false},
      {"corvantis://x/y", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {" https://example.com", false},
      {"https:/example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
  auto patterns = opener_allow_patterns();
  // Pins the order of the patterns as well as their text.
  EXPECT_EQ(std::vector<std::string_view>(patterns.begin(), patterns.end()),
            (std::vector<std::string_view>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

}  // namespace
}  // namespace corvantis::app
