// The folder commands through `corvantis --headless`: argument keys and their
// order, the replies' shapes, and the device name from its sources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/program.h"
#include "text/unicode.h"
#include "tree.h"

namespace corvantis::test {
namespace {

using nlohmann::json;

// One call at a time: the file commands run in parallel and answer in
// completion order.
json call(Program& program, int id, const std::string& cmd, const json& args) {
  // The next message is taken as the answer to this request, which holds only because no second
  // request is sent before it arrives. The id is then dropped so that a reply compares equal to a
  // table entry, which has none.
  program.send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
  auto reply = program.message();
  EXPECT_TRUE(reply) << "no reply to " << cmd;
  if (!reply) return json();
  reply->erase("id");
  return *reply;
}

// The cases run in order against one program and one tree, and later ones need earlier ones: the
// write makes col/a.yaml, the list and read find it, the remove deletes it, and the last list
// finds col gone. The first case lacks both `path` and `content`, and the error names `path`, so
// keys are decoded in that order.
TEST(FolderCommands, DecodeTheirKeysInOrderAndAnswerWithTheirShapes) {
  TempDir runtime;
  Tree tree;
  tree.link("away", "/tmp");
  Program program({"--headless"}, {{"XDG_RUNTIME_DIR", runtime.path()}});
  const std::string& root = tree.root();
  const struct {
    std::string cmd;
    json args;
    json reply;
  } cases[] = {
      {"folder_sync_write", {{"root", root}}, {{"error", "invalid args `path` for command `folder_sync_write`: command folder_sync_write missing required key path"}}},
      {"folder_sync_write", {{"root", root}, {"path", "a.yaml"}, {"content", 5}}, {{"error", "invalid args `content` for command `folder_sync_write`: invalid type: integer `5`, expected a string"}}},
      {"folder_sync_list", {{"dir", ""}}, {{"error", "invalid args `root` for command `folder_sync_list`: command folder_sync_list missing required key root"}}},
      {"folder_sync_read", {{"root", root}}, {{"error", "invalid args `path` for command `folder_sync_read`: command folder_sync_read missing required key path"}}},
      {"folder_sync_remove", {{"root", 1}, {"path", "a.yaml"}}, {{"error", "invalid args `root` for command `folder_sync_remove`: invalid type: integer `1`, expected a string"}}},
      {"folder_sync_write", {{"root", root}, {"path", "col/a.yaml"}, {"content", "name: \u00e9\n"}}, {{"ok", nullptr}}},
      {"folder_sync_list", {{"root", root}, {"dir", ""}}, {{"ok", json::array({{{"path", "col/a.yaml"}, {"content", "name: \u00e9\n"}}})}}},
      {"folder_sync_read", {{"root", root}, {"path", "col/a.yaml"}}, {{"ok", "name: \u00e9\n"}}},
      {"folder_sync_read", {{"root", root}, {"path", "col/none.yaml"}}, {{"ok", nullptr}}},
      {"folder_sync_read", {{"root", root}, {"path", "away/x.yaml"}}, {{"error", root + "/away is a link; linked folders are not followed."}}},
      {"folder_sync_list", {{"root", "relative"}, {"dir", ""}}, {{"error", "The folder must be a full path."}}},
      {"folder_sync_remove", {{"root", root}, {"path", "col/a.yaml"}}, {{"ok", nullptr}}},
      {"folder_sync_remove", {{"root", root}, {"path", ""}}, {{"error", "Name a file inside the linked folder."}}},
      {"folder_sync_list", {{"root", root}, {"dir", "col"}}, {{"ok", json::array()}}},
  };
  int id = 0;
  for (const auto& c : cases) EXPECT_EQ(call(program, ++id, c.cmd, c.args), c.reply) << c.cmd << " " << c.args;
  // Removing the only file in col took the emptied directory with it.
  EXPECT_FALSE(tree.exists("col"));
}

// The name expected when neither variable gives one: the trimmed content of /etc/hostname, or the
// kernel's host name when that file is missing or blank.
std::string machine_name() {
  std::ifstream file("/etc/hostname");
  std::stringstream all;
  all << file.rdbuf();
  const std::string from_file(text::trim(all.str()));
  if (!from_file.empty()) return from_file;
  // The zeroed buffer and the length of one less than its size keep a final zero byte even if the
  // name is cut off.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return std::string(text::trim(name));
}

// COMPUTERNAME is asked first, then HOSTNAME, then the machine itself. A value is trimmed before
// it counts, and an ideographic space (U+3000) is blank too. The byte 0xff is not valid UTF-8, so
// that value is passed over as if it were blank.
TEST(FolderCommands, DeviceNameTakesTheFirstNonBlankSource) {
  TempDir runtime;
  const struct {
    std::string computername, hostname, expected;
  } cases[] = {
      {"  DESK-01 \n", "other", "DESK-01"},
      {" \t\u3000", "box-7", "box-7"},
      {"", "\n", machine_name()},
      {"\xff", "", machine_name()},
  };
  // The variables belong to a program's environment, so each case starts a program of its own.
  for (const auto& c : cases) {
    Program program({"--headless"}, {{"XDG_RUNTIME_DIR", runtime.path()}, {"COMPUTERNAME", c.computername}, {"HOSTNAME", c.hostname}});
    // Any payload will do: the command takes no arguments.
    EXPECT_EQ(call(program, 1, "folder_sync_device_name", json::array()), (json{{"ok", c.expected}})) << c.computername;
  }
}

}  // namespace
}  // namespace corvantis::test
