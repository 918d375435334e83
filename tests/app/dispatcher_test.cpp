// The dispatcher in process, for what the line protocol cannot carry: raw
// bytes payloads, and the table itself.
#include <gtest/gtest.h>

#include <set>

#include "app/dispatcher.h"

namespace corvantis::app {
namespace {

std::string dispatch_bytes(const std::string& command) {
  std::string out = "(no reply)";
  platform::Call call;
  call.command = command;
  call.payload.bytes = std::string("\x01\x02", 2);
  call.reply = platform::Reply([&out](bool ok, std::string text) { out = (ok ? "ok " : "error ") + text; });
  EXPECT_TRUE(dispatch(call));
  return out;
}

TEST(Dispatcher, BytesPayloadIsRefusedForTheFirstPayloadArgument) {
  EXPECT_EQ(dispatch_bytes("cancel_http"),
            "error \"invalid args `callId` for command `cancel_http`: command cancel_http expected a value for key "
            "callId but the IPC call used a bytes payload\"");
  // A command without arguments does not look at the payload.
  EXPECT_EQ(dispatch_bytes("install_source").substr(0, 3), "ok ");
}

TEST(Dispatcher, TableNamesAreUniqueAndUnknownNamesAreLeftToTheFramework) {
  std::set<std::string_view> names;
  for (const auto& c : commands()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  for (const char* name : {"execute_http", "execute_http_stream", "cancel_http", "install_source"})
    EXPECT_TRUE(names.contains(name)) << name;
  platform::Call call;
  call.command = "CANCEL_HTTP";
  EXPECT_FALSE(dispatch(call));
}

}  // namespace
}  // namespace corvantis::app
