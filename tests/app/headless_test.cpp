// The program driven through `corvantis --headless`: the line protocol, the
// access check in front of every call, the dispatcher's texts, and streamed
// HTTP over a channel against a loopback server.
#include <gtest/gtest.h>

#include "program.h"
#include "support/http_server.h"
#include "text/base64.h"

namespace corvantis::test {
namespace {

using nlohmann::json;

class Headless : public ::testing::Test {
 protected:
  TempDir runtime;
  Program program{{"--headless"}, {{"SNAP", ""}, {"FLATPAK_ID", ""}, {"XDG_RUNTIME_DIR", runtime.path()}}};

  // Sends one call and returns its reply line, skipping nothing.
  json call(const json& id, const std::string& cmd, const json& args = json::object()) {
    program.send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
    auto reply = program.message();
    EXPECT_TRUE(reply) << "no reply to " << cmd;
    return reply.value_or(json());
  }
};

json ok(const json& id, const json& value) { return {{"id", id}, {"ok", value}}; }
json error(const json& id, const json& value) { return {{"id", id}, {"error", value}}; }

TEST_F(Headless, LinesThatAreNotCallsGetAnErrorAndTheProcessGoesOn) {
  // Nesting this deep would exhaust the stack of whatever walks the value.
  const std::string deep = R"({"id":1,"cmd":"plugin:event|emit","args":{"event":"x","payload":)" +
                           std::string(200000, '[') + std::string(200000, ']') + "}}";
  for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string("42"),
                                 std::string(R"({"cmd":"install_source"})"), std::string(R"({"id":true,"cmd":"x"})"),
                                 std::string(R"({"id":{"a":1},"cmd":"x"})"),
                                 std::string("{\"id\":1,\"cmd\":\"install_source\",\"args\":{\"a\":\"\xff\"}}"), deep}) {
    program.send(bad);
    auto reply = program.message();
    ASSERT_TRUE(reply) << bad.substr(0, 80);
    EXPECT_TRUE((*reply)["id"].is_null()) << bad.substr(0, 80);
    EXPECT_TRUE((*reply)["error"].is_string()) << bad.substr(0, 80);
  }
  EXPECT_EQ(call(1, "install_source"), ok(1, nullptr));
}

TEST_F(Headless, IdsAreEchoedAsGiven) {
  EXPECT_EQ(call("abc", "install_source"), ok("abc", nullptr));
  EXPECT_EQ(call(7, "install_source"), ok(7, nullptr));
  EXPECT_EQ(call(-2.5, "install_source"), ok(-2.5, nullptr));
}

TEST_F(Headless, InstallSourceAcceptsAnyPayload) {
  for (const json& args : {json::object(), json{{"x", 1}}, json::array(), json("text"), json(nullptr)})
    EXPECT_EQ(call(1, "install_source", args), ok(1, nullptr)) << args;
}

TEST(HeadlessInstallSource, SnapEnvironmentIsReported) {
  TempDir runtime;
  Program program({"--headless"}, {{"SNAP", "/snap/x"}, {"FLATPAK_ID", "App.Id"}, {"XDG_RUNTIME_DIR", runtime.path()}});
  program.send(std::string(R"({"id":1,"cmd":"install_source","args":{}})"));
  EXPECT_EQ(program.message(), ok(1, "snap"));
}

TEST_F(Headless, DispatcherTexts) {
  struct Case {
    std::string cmd;
    json args;
    json reply;  // {"ok": …} or {"error": …}
  };
  const json request = {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}};
  const Case cases[] = {
      {"Cancel_http", {{"callId", "a"}}, {{"error", "Command Cancel_http not found"}}},
      {"no_such_command", {}, {{"error", "Command no_such_command not found"}}},
      {"cancel_http", {{"callId", "nobody"}}, {{"ok", false}}},
      {"cancel_http", {}, {{"error", "invalid args `callId` for command `cancel_http`: command cancel_http missing required key callId"}}},
      {"cancel_http", json::array(), {{"error", "invalid args `callId` for command `cancel_http`: command cancel_http missing required key callId"}}},
      {"cancel_http", {{"callId", 5}}, {{"error", "invalid args `callId` for command `cancel_http`: invalid type: integer `5`, expected a string"}}},
      {"execute_http", {}, {{"error", "invalid args `request` for command `execute_http`: command execute_http missing required key request"}}},
      {"execute_http", {{"request", {{"url", "http://x/"}}}}, {{"error", "invalid args `request` for command `execute_http`: missing field `method`"}}},
      {"execute_http_stream", {}, {{"error", "invalid args `request` for command `execute_http_stream`: command execute_http_stream missing required key request"}}},
      {"execute_http_stream", {{"request", request}}, {{"error", "invalid args `callId` for command `execute_http_stream`: command execute_http_stream missing required key callId"}}},
      {"execute_http_stream", {{"request", request}, {"callId", "c"}}, {{"error", "invalid args `onChunk` for command `execute_http_stream`: command execute_http_stream missing required key onChunk"}}},
      {"execute_http_stream", {{"request", request}, {"callId", true}, {"onChunk", "__CHANNEL__:1"}}, {{"error", "invalid args `callId` for command `execute_http_stream`: invalid type: boolean `true`, expected a string"}}},
      {"execute_http_stream", {{"request", request}, {"callId", "c"}, {"onChunk", "channel-1"}}, {{"error", "invalid args `onChunk` for command `execute_http_stream`: invalid channel reference \"channel-1\", expected \"__CHANNEL__:\" followed by a channel number"}}},
      {"execute_http_stream", {{"request", request}, {"callId", "c"}, {"onChunk", "__CHANNEL__:4294967296"}}, {{"error", "invalid args `onChunk` for command `execute_http_stream`: invalid channel reference \"__CHANNEL__:4294967296\", expected \"__CHANNEL__:\" followed by a channel number"}}},
  };
  int id = 0;
  for (const auto& c : cases) {
    json reply = call(++id, c.cmd, c.args);
    json expected = c.reply;
    expected["id"] = id;
    EXPECT_EQ(reply, expected) << c.cmd << " " << c.args;
  }
}

TEST_F(Headless, AccessCheckComesFirst) {
  const std::pair<std::string, json> cases[] = {
      {"plugin:app|name", {{"ok", "Corvantis"}}},
      {"plugin:app|version", {{"ok", "1.0.1"}}},
      {"plugin:app|identifier", {{"ok", "com.ondek.desktop"}}},
      {"plugin:window|set_title", {{"error", "Command plugin:window|set_title not allowed by ACL"}}},
      {"plugin:deep-link|register", {{"error", "Command plugin:deep-link|register not allowed by ACL"}}},
      {"plugin:nothing|here", {{"error", "Command plugin:nothing|here not allowed by ACL"}}},
      {"plugin:menu|new", {{"error", "Command plugin:menu|new not found"}}},
      {"plugin:deep-link|get_current", {{"ok", nullptr}}},
      // The channel-data fetch needs no entry; an unknown key is its own error.
      {"plugin:__CHANNEL__|fetch", {{"error", "No channel data under that key"}}},
  };
  int id = 0;
  for (const auto& [cmd, reply] : cases) {
    json expected = reply;
    expected["id"] = ++id;
    EXPECT_EQ(call(id, cmd), expected) << cmd;
  }
}

TEST_F(Headless, OpenerRefusesUrlsOutsideItsScope) {
  for (const char* url : {"file:///etc/passwd", "corvantis://x/y", "HTTPS://example.com/"})
    EXPECT_EQ(call(1, "plugin:opener|open_url", {{"url", url}}),
              error(1, std::string("Not allowed to open url ") + url));
}

TEST_F(Headless, PathCommands) {
  const std::tuple<std::string, json, json> cases[] = {
      {"join", {{"paths", {"/a", "b/../c", "d/"}}}, "/a/c/d"},
      {"normalize", {{"path", "/a/./b//c/.."}}, "/a/b"},
      {"basename", {{"path", "/a/b/file.txt"}}, "file.txt"},
      {"basename", {{"path", "/a/b/file.txt"}, {"ext", ".txt"}}, "file"},
      {"dirname", {{"path", "/a/b/file.txt"}}, "/a/b"},
      {"extname", {{"path", "/a/b/file.tar.gz"}}, "gz"},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"is_absolute", {{"path", "/a/b"}}, true},
      {"resolve", {{"paths", {"/x", "/y", "z"}}}, "/y/z"},
  };
  for (const auto& [cmd, args, value] : cases) EXPECT_EQ(call(1, "plugin:path|" + cmd, args), ok(1, value)) << cmd;
}

TEST_F(Headless, EmittedEventsAreWritten) {
  program.send(json{{"id", 1}, {"cmd", "plugin:event|emit"}, {"args", {{"event", "test:ping"}, {"payload", {{"n", 3}}}}}});
  EXPECT_EQ(program.message(), (json{{"event", "test:ping"}, {"payload", {{"n", 3}}}}));
  EXPECT_EQ(program.message(), ok(1, nullptr));
  EXPECT_EQ(call(2, "plugin:event|emit", {{"event", "bad name!"}}),
            error(2, "only alphanumeric, '-', '/', ':', '_' permitted for event names"));
}

TEST_F(Headless, StreamedResponseArrivesNumberedThenEnds) {
  LoopbackHttpServer server;
  program.send(json{{"id", "s"},
                    {"cmd", "execute_http_stream"},
                    {"args",
                     {{"request", {{"method", "GET"}, {"url", server.url("/sse")}}},
                      {"callId", "call-1"},
                      {"onChunk", "__CHANNEL__:+9"}}}});
  std::string body;
  std::uint64_t next = 0;
  for (;;) {
    auto line = program.message();
    ASSERT_TRUE(line);
    ASSERT_EQ((*line)["channel"], 9) << *line;
    if (line->contains("end")) {
      EXPECT_EQ((*line)["end"], next);
      break;
    }
    EXPECT_EQ((*line)["index"], next++);
    EXPECT_TRUE((*line)["message"].contains("bodyBase64"));
  }
  EXPECT_GE(next, 1u);
  auto reply = program.message();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "s");
  EXPECT_EQ((*reply)["ok"]["statusCode"], 200);
  EXPECT_EQ((*reply)["ok"]["streamStopped"], false);
  EXPECT_EQ(call(2, "cancel_http", {{"callId", "call-1"}}), ok(2, false));
}

TEST_F(Headless, LargeRequestBodyArrivesWhole) {
  LoopbackHttpServer server;
  server.on("/size", [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/plain"}}, std::to_string(ex.request.body.size()));
  });
  std::string body(20 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>(i % 251);
  program.send(json{{"id", 1},
                    {"cmd", "execute_http"},
                    {"args",
                     {{"request",
                       {{"method", "POST"}, {"url", server.url("/size")}, {"bodyBase64", text::base64_encode(body)}}}}}});
  auto reply = program.message(std::chrono::seconds(60));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"]["bodyBase64"], text::base64_encode(std::to_string(body.size())));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].body == body);
}

TEST_F(Headless, PlainResponseEndsItsChannelAtZero) {
  LoopbackHttpServer server;
  program.send(json{{"id", 1},
                    {"cmd", "execute_http_stream"},
                    {"args",
                     {{"request", {{"method", "GET"}, {"url", server.url("/status/204")}}},
                      {"callId", "c"},
                      {"onChunk", "__CHANNEL__:3"}}}});
  EXPECT_EQ(program.message(), (json{{"channel", 3}, {"end", 0}}));
  auto reply = program.message();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"]["statusCode"], 204);
}

TEST_F(Headless, EndOfInputFinishesCallsUnderWayThenExitsZero) {
  LoopbackHttpServer server;
  program.send(json{{"id", 1},
                    {"cmd", "execute_http"},
                    {"args", {{"request", {{"method", "GET"}, {"url", server.url("/delay-head/300")}}}}}});
  program.close_input();
  auto reply = program.message();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"]["statusCode"], 200);
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(Headless, ProcessExitEndsWithItsCode) {
  program.send(std::string(R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})"));
  EXPECT_EQ(program.wait(), 3);
}

TEST(WindowStart, WithoutADisplayEndsWithStatus101AndSaysWhy) {
  TempDir dir;
  Program program({}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", dir.path()}});
  auto message = program.error_line("error while running Corvantis desktop application: ");
  EXPECT_TRUE(message);
  EXPECT_EQ(program.wait(), 101);
}

}  // namespace
}  // namespace corvantis::test
