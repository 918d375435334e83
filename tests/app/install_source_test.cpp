/*
 * Checks how the install source is worked out from two sandbox variables and a marker file named
 * installed-by. The marker's text is tested through read_marker on a temporary directory that is
 * rewritten for each case. The variables are tested in this process through install_source, which
 * also looks beside the running executable. That last step needs an executable with a marker next
 * to it, so a copied probe program is run and its output read.
 */
#include "app/install_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvantis::app {
namespace {

namespace fs = std::filesystem;

// A directory of the test's own, removed afterwards.
class MarkerDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvantis-marker-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own buffer,
    // and dir_ is set only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary, closed at the end of the statement, so the content is in the file
  // before read_marker opens it. Truncating keeps nothing of a longer earlier case.
  void write(const std::string& content) {
    std::ofstream(dir_ / "installed-by", std::ios::binary | std::ios::trunc) << content;
  }
  fs::path dir_;
};

// ASCII letters are lowered; letters, digits, '-' and '_' stay, everything else is dropped, and
// the result is cut to 32 characters. "Store Edition 2!" thus gives storeedition2. If nothing
// remains there is no marker. Text that is not valid UTF-8 is refused whole, even with a good deb
// in it.
TEST_F(MarkerDir, NormalisesTheMarker) {
  struct Case {
    std::string content;
    std::optional<std::string> marker;
  } cases[] = {
      {"  WinGet\r\n", "winget"},
      {"Store Edition 2!", "storeedition2"},
      {"my_channel-1", "my_channel-1"},
      {std::string(40, 'Q'), std::string(32, 'q')},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345"},
      {"\xc3\x84" "BC", "bc"},
      {"\xe2\x80\x83 deb \xe3\x80\x80", "deb"},
      {"a.b/c d", "abcd"},
      {"!!!", std::nullopt},
      {" \t\r\n ", std::nullopt},
      {"", std::nullopt},
      {"\xc3\x84\xc3\x96", std::nullopt},
      {"deb\xff", std::nullopt},
      {"\xc0\xaf" "deb", std::nullopt},
      {"deb\xed\xa0\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(read_marker(dir_), c.marker) << c.content;
  }
}

TEST_F(MarkerDir, MissingOrUnreadableMarkerGivesNothing) {
  EXPECT_EQ(read_marker(dir_), std::nullopt);
  // A directory in the marker's place exists but cannot be read as a file.
  fs::create_directory(dir_ / "installed-by");
  EXPECT_EQ(read_marker(dir_), std::nullopt);
  EXPECT_EQ(read_marker(dir_ / "absent"), std::nullopt);
}

// Each case runs in a process of its own, so the environment may be changed.
TEST(InstallSource, SandboxVariablesComeBeforeTheMarker) {
  // nullptr stands for a variable that is not set and "" for one set to nothing; both count as
  // absent.
  struct Case {
    const char* snap;
    const char* flatpak;
    std::optional<std::string> source;
  } cases[] = {
      {"/snap/corvantis/12", "com.Example.App", "snap"},
      {"/snap/corvantis/12", nullptr, "snap"},
      {"", "com.Example.App", "flatpak"},
      {nullptr, "com.Example.App", "flatpak"},
      {"", "", std::nullopt},
      {"", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    set("SNAP", c.snap);
    set("FLATPAK_ID", c.flatpak);
    // The test binary's own directory holds no marker.
    EXPECT_EQ(install_source(), c.source) << (c.snap ? c.snap : "(unset)") << " / " << (c.flatpak ? c.flatpak : "(unset)");
  }
}

TEST(InstallSource, ReadsTheMarkerBesideTheExecutable) {
  // A copy of the probe program, run from a directory of its own with a marker beside it.
  std::string pattern = (fs::temp_directory_path() / "corvantis-exe-XXXXXX").string();
  // A directory of its own keeps the marker away from the test binary, whose directory the test
  // above needs without one.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path dir = pattern;
  fs::copy_file(CORVANTIS_INSTALL_SOURCE_PROBE, dir / "probe");
  std::ofstream(dir / "installed-by") << "  DebPackage\n";
  // env -u removes both variables for the probe, since either would be reported before the marker
  // is looked at.
  std::string command = "env -u SNAP -u FLATPAK_ID " + (dir / "probe").string() + " > " + (dir / "out").string();
  int status = std::system(command.c_str());
  std::ifstream out(dir / "out");
  std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // Removed once the output is in memory and before the checks, so a failed check leaves nothing
  // behind.
  fs::remove_all(dir);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, "debpackage\n");
}

}  // namespace
}  // namespace corvantis::app
