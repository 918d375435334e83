// The program driven through `corvantis --headless`: the line protocol, the
// access check in front of every call, the dispatcher's texts, and streamed
// HTTP over a channel against a loopback server.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <set>
#include <thread>

#include "program.h"
#include "support/http_server.h"
#include "text/base64.h"

namespace corvantis::test {
namespace {

using nlohmann::json;

// Starts one program per test and talks to it line by line. The member order matters: the
// program's environment needs the path of runtime, and as members are destroyed in reverse, the
// program goes before its directory. SNAP and FLATPAK_ID are emptied so that install_source
// answers null whatever the machine running the tests has set; many tests use that null as their
// sign that the program still answers.
class Headless : public ::testing::Test {
 protected:
  TempDir runtime;
  Program program{{"--headless"}, {{"SNAP", ""}, {"FLATPAK_ID", ""}, {"XDG_RUNTIME_DIR", runtime.path()}}};

  // Sends one call and returns its reply line, skipping nothing.
  json call(const json& id, const std::string& cmd, const json& args = json::object()) {
    // The next line read is taken as the reply, whatever it is. A test must therefore have read
    // everything that earlier calls produced, and a command that writes an event or channel line
    // before its reply needs send and message instead. Without a reply the result is null, so the
    // caller's comparison fails but nothing empty is dereferenced.
    program.send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
    auto reply = program.message();
    EXPECT_TRUE(reply) << "no reply to " << cmd;
    return reply.value_or(json());
  }
};

// Tests compare whole lines with these two objects, so an additional key in a reply fails them
// too.
json ok(const json& id, const json& value) { return {{"id", id}, {"ok", value}}; }
json error(const json& id, const json& value) { return {{"id", id}, {"error", value}}; }

// In each of these lines no usable id can be read: the line is no object, the id is absent, a
// boolean or an object, or its text is invalid, as 01 is in JSON and the byte ff is in UTF-8. The
// error then carries a null id.
TEST_F(Headless, LinesThatAreNotCallsGetAnErrorAndTheProcessGoesOn) {
  for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string("42"),
                                 std::string(R"({"cmd":"install_source"})"), std::string(R"({"id":true,"cmd":"x"})"),
                                 std::string(R"({"id":{"a":1},"cmd":"x"})"), std::string(R"({"id":01,"cmd":"x"})"),
                                 std::string("{\"id\":\"\xff\",\"cmd\":\"x\"}")}) {
    program.send(bad);
    auto reply = program.message();
    ASSERT_TRUE(reply) << bad.substr(0, 80);
    EXPECT_TRUE((*reply)["id"].is_null()) << bad.substr(0, 80);
    EXPECT_TRUE((*reply)["error"].is_string()) << bad.substr(0, 80);
  }
  // A good call after all the bad lines shows that the process is still reading.
  EXPECT_EQ(call(1, "install_source"), ok(1, nullptr));
}

TEST_F(Headless, AnIdThatCanBeReadIsEchoedWhereTheLineFailsElsewhere) {
  // Nesting this deep would exhaust the stack of whatever walks the value.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The id stands before the fault in some lines and after it in others, so it has to be found
  // even when the value in front of it is too deep or not valid UTF-8. The last lines are cut
  // short, have no cmd, or have one that is not a string.
  const std::string lines[] = {
      R"({"id":1,"cmd":"plugin:event|emit","args":{"event":"x","payload":)" + deep + "}}",
      R"({"cmd":"plugin:event|emit","args":{"payload":)" + deep + R"(},"id":1})",
      "{\"id\":1,\"cmd\":\"install_source\",\"args\":{\"a\":\"\xff\"}}",
      "{\"args\":{\"headers\":[[\"a\",\"\xff\"]]},\"cmd\":\"install_source\",\"id\":1}",
      R"({"id":1,"cmd":"install_source","args":{"a":})",
      R"({"id":1,"cmd":)",
      R"({"id":1})",
      R"({"id":1,"cmd":2})",
  };
  for (const auto& line : lines) {
    program.send(line);
    auto reply = program.message();
    ASSERT_TRUE(reply) << line.substr(0, 80);
    EXPECT_EQ((*reply)["id"], 1) << line.substr(0, 80);
    EXPECT_TRUE((*reply)["error"].is_string()) << line.substr(0, 80);
  }
}

TEST_F(Headless, IdsAreEchoedAsGiven) {
  EXPECT_EQ(call("abc", "install_source"), ok("abc", nullptr));
  EXPECT_EQ(call(7, "install_source"), ok(7, nullptr));
  EXPECT_EQ(call(-2.5, "install_source"), ok(-2.5, nullptr));
  // Numbers come back in their own text, however a reader would round them.
  for (std::string id : {"1e2", "4.5e300", "-0", "1.50", "123456789012345678901234567890", "2E-3", R"("\u0061b")"}) {
    // The id is pasted in as raw text. Built through json it would be rewritten before the program
    // saw it: 1e2, for example, would become 100.0.
    program.send(R"({"cmd":"install_source","id":)" + id + "}");
    EXPECT_EQ(program.line(), R"({"id":)" + id + R"(,"ok":null})");
    // The later of repeated ids wins, as it does for every key.
    program.send(R"({"id":"first","cmd":"x","id": )" + id + "}");
    // x is no command, so this is an error reply, which shows that errors echo the id's text as
    // faithfully as results do.
    EXPECT_EQ(program.line(), R"({"id":)" + id + R"(,"error":"Command x not found"})");
  }
}

TEST_F(Headless, AnOverlongLineIsRefusedAndTheNextLineIsRead) {
  // Longer than the line limit (256 MiB), sent without holding it here.
  program.send_bytes(R"({"id":"big","cmd":"install_source","args":{"pad":")");
  // 257 blocks of 1 MiB are 269484032 bytes, which is 1 MiB over the limit of 268435456 even
  // without the text around them.
  const std::string block(1 << 20, 'a');
  for (int i = 0; i < 257; ++i) program.send_bytes(block);
  program.send(std::string(R"("}})"));
  auto refused = program.message(std::chrono::seconds(60));
  ASSERT_TRUE(refused);
  // The id came at the start of the line, so it is still known when the line is refused.
  EXPECT_EQ(*refused, error("big", "The line is longer than the limit of 268435456 bytes"));
  // This gets its own answer only if the rest of the long line, up to its line feed, was thrown
  // away and not read as another call.
  EXPECT_EQ(call(2, "install_source"), ok(2, nullptr));
}

// Tries the limit itself, one byte more and 4000 bytes more. The line feed does not count towards
// the length, so a line of exactly 268435456 bytes is still accepted.
TEST_F(Headless, EveryLineOverTheLimitIsRefusedWhereverItsLineFeedArrives) {
  constexpr std::size_t kLimit = 268435456;
  const std::string head = R"({"id":"edge","cmd":"install_source","args":{"pad":")", tail = R"("}})";
  const std::string block(1 << 20, 'a');
  // At most the line's first kLimit bytes, then the rest with its line feed
  // in one write small enough to arrive whole, in the same read as the byte
  // past the limit.
  for (std::size_t length : {kLimit, kLimit + 1, kLimit + 4000}) {
    // pad_end is where the padding stops so that the three bytes of tail bring the line to length.
    // For kLimit + 1 both values are kLimit - 2, and the last write is tail and line feed, 4
    // bytes. For kLimit + 4000 the first part stops at kLimit, and the last write is 3997 bytes of
    // padding, the tail and the line feed, 4001 bytes.
    const std::size_t pad_end = length - tail.size(), first_end = std::min(pad_end, kLimit);
    program.send_bytes(head);
    // head is already sent and counts towards the length, so the padding starts at its size; the
    // last block is cut to end exactly at first_end.
    for (std::size_t at = head.size(); at < first_end;) {
      std::size_t n = std::min(block.size(), first_end - at);
      program.send_bytes(std::string_view(block).substr(0, n));
      at += n;
    }
    program.send_bytes(std::string(pad_end - first_end, 'a') + tail + "\n");
    auto reply = program.message(std::chrono::seconds(120));
    ASSERT_TRUE(reply) << length;
    if (length == kLimit)
      EXPECT_EQ(*reply, ok("edge", nullptr));
    else
      EXPECT_EQ(*reply, error("edge", "The line is longer than the limit of 268435456 bytes")) << length;
  }
  EXPECT_EQ(call(2, "install_source"), ok(2, nullptr));
}

TEST(HeadlessOutput, EveryReplyArrivesWholeThroughANonBlockingPipeReadLate) {
  LoopbackHttpServer server;
  TempDir runtime;
  std::jthread sender;  // joined after the program is gone, which unblocks it
  Program program({"--headless"}, {{"XDG_RUNTIME_DIR", runtime.path()}}, Program::Output::nonblocking);
  constexpr int kBodies = 8, kSmall = 20000;
  constexpr std::size_t kBodyBytes = 1 << 20;  // each such reply is more than the pipe holds
  // One request serves all the large calls; they differ only in their ids.
  const json request = {{"method", "GET"}, {"url", server.url("/bytes/" + std::to_string(kBodyBytes))}};
  std::string input;
  // The large calls have strings as ids and the small ones numbers, which is how the reading loop
  // below tells the two kinds of reply apart.
  for (int i = 0; i < kBodies; ++i)
    input += json{{"id", "body-" + std::to_string(i)}, {"cmd", "execute_http"}, {"args", {{"request", request}}}}.dump() + "\n";
  for (int i = 0; i < kSmall; ++i) input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"install_source"})" "\n";
  // The program stops reading while its output waits, so the input goes from a thread of its own.
  sender = std::jthread([&] { program.send_bytes(input); });

  // Nobody reads until the pipe is full and the program has gone on trying for a while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Without the deadline, a program that never filled the pipe would hang the test here; the
  // assertion after the loop then reports it.
  while (!program.output_full() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(program.output_full());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Replies may come in any order, so ids are collected and not compared with a counter. 20008
  // lines with 20008 different ids mean that none was lost and none written twice.
  std::set<json> seen;
  for (int i = 0; i < kBodies + kSmall; ++i) {
    auto line = program.line();
    ASSERT_TRUE(line) << "after " << i << " lines";
    // The third argument turns exceptions off: a broken line gives a discarded value, and the
    // assertion can show its beginning.
    auto reply = json::parse(*line, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << "a line cut short: " << line->substr(0, 80);
    if (reply["id"].is_string()) {
      ASSERT_EQ(reply["ok"]["statusCode"], 200) << line->substr(0, 200);
      // The decoded size is compared, so bytes missing from the middle of a body are noticed even
      // where the line is still valid JSON.
      EXPECT_EQ(text::base64_decode(reply["ok"]["bodyBase64"].get<std::string>())->size(), kBodyBytes);
    } else {
      EXPECT_EQ(reply["ok"], nullptr) << *line;
    }
    seen.insert(reply["id"]);
  }
  EXPECT_EQ(seen.size(), std::size_t{kBodies + kSmall});
  // Every call has been answered by now, so the end of input leaves nothing under way and the
  // program has to exit with 0.
  program.close_input();
  EXPECT_EQ(program.wait(), 0);
}

TEST(HeadlessMemory, AnAllocationFailureFailsItsLineAndNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  // A line that fits the line limit but whose value needs far more memory
  // than the process may take.
  rlimit saved{};
  // A child process inherits its limits, so this process lowers its own limit, starts the program
  // and then restores the limit. Only the soft limit is changed: lowering the hard one could not
  // be undone without privileges.
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  rlimit limited = saved;
  // 2 << 30 is 2 GiB. The soft limit may not exceed the hard one, hence the minimum.
  limited.rlim_cur = std::min<rlim_t>(saved.rlim_max, rlim_t{2} << 30);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  TempDir runtime;
  Program program({"--headless"}, {{"XDG_RUNTIME_DIR", runtime.path()}});
  // Restored before the long line is built, so that a failed allocation can only be the program's
  // and not the test's.
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);

  program.send_bytes(R"({"id":1,"cmd":"install_source","args":{"a":[0)");
  std::string block;
  // ",0" repeated 2^19 times is a block of 1 MiB. A hundred blocks make a line of about 100 MiB,
  // well below the line limit, but an array of 52428801 values.
  for (int i = 0; i < (1 << 19); ++i) block += ",0";
  for (int i = 0; i < 100; ++i) program.send_bytes(block);
  program.send(std::string("]}}"));
  auto refused = program.message(std::chrono::seconds(60));
  ASSERT_TRUE(refused);
  // The id is still echoed although the line's value could not be built.
  EXPECT_EQ(*refused, error(1, "There is not enough memory to read the line"));
  program.send(std::string(R"({"id":2,"cmd":"install_source"})"));
  // The next line is answered as usual, so the failure did not outlast its own line.
  EXPECT_EQ(program.message(), ok(2, nullptr));
#endif
}
// The command takes no arguments, so args that are an array, a string or null must not be turned
// into a decoding error.
TEST_F(Headless, InstallSourceAcceptsAnyPayload) {
  for (const json& args : {json::object(), json{{"x", 1}}, json::array(), json("text"), json(nullptr)})
    EXPECT_EQ(call(1, "install_source", args), ok(1, nullptr)) << args;
}

TEST(HeadlessInstallSource, SnapEnvironmentIsReported) {
  TempDir runtime;
  // Both sandbox variables are set, and the reply must name only snap, which goes before flatpak.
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
  // A complete request, so that decoding gets past it and fails at the argument under test. No
  // case that uses it gets as far as sending it.
  const json request = {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}};
  // Arguments are decoded in the order request, callId, onChunk, and the first failure is the one
  // reported. Empty braces for args make a null value, which counts as a missing key just as an
  // array does. 4294967296 is 2^32, one more than a 32-bit channel number can hold. A command's
  // name has to match in case, and cancelling a call that nobody made is no error but false.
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
    // The id is added here, so the table holds only what depends on the case while the whole reply
    // is still compared.
    expected["id"] = id;
    EXPECT_EQ(reply, expected) << c.cmd << " " << c.args;
  }
}

TEST_F(Headless, AccessCheckComesFirst) {
  // plugin:nothing|here is refused by the access check and not reported as unknown, so the check
  // runs before the command is looked up. plugin:menu|new passes the check and only then turns out
  // not to exist.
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
  // The scheme in capitals is refused too, so the scope is compared with the URL as written.
  for (const char* url : {"file:///etc/passwd", "corvantis://x/y", "HTTPS://example.com/"})
    EXPECT_EQ(call(1, "plugin:opener|open_url", {{"url", url}}),
              error(1, std::string("Not allowed to open url ") + url));
}

TEST_F(Headless, PathCommands) {
  // join puts the parts together and then normalises: /a/b/../c/d/ becomes /a/c/d, without the
  // final slash. extname gives what follows the last dot, without the dot. resolve starts again at
  // each absolute part, so /y discards /x.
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
  // The event is written before the reply to the call that emitted it, so two lines are read, in
  // this order.
  EXPECT_EQ(program.message(), (json{{"event", "test:ping"}, {"payload", {{"n", 3}}}}));
  EXPECT_EQ(program.message(), ok(1, nullptr));
  // A refused name writes no event line: call takes the very next line, and that must be the
  // error.
  EXPECT_EQ(call(2, "plugin:event|emit", {{"event", "bad name!"}}),
            error(2, "only alphanumeric, '-', '/', ':', '_' permitted for event names"));
}

TEST_F(Headless, StreamedResponseArrivesNumberedThenEnds) {
  LoopbackHttpServer server;
  // The channel reference has a plus sign, and the lines must still carry the plain number 9.
  program.send(json{{"id", "s"},
                    {"cmd", "execute_http_stream"},
                    {"args",
                     {{"request", {{"method", "GET"}, {"url", server.url("/sse")}}},
                      {"callId", "call-1"},
                      {"onChunk", "__CHANNEL__:+9"}}}});
  std::string body;
  // Counts the chunks. Indexes must run 0, 1, 2 without a gap, and the end line carries the number
  // of chunks sent, so after indexes 0 to 2 it says 3.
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
  // The reply comes after the channel's end line, so a reader has every chunk by the time the call
  // is answered.
  auto reply = program.message();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "s");
  EXPECT_EQ((*reply)["ok"]["statusCode"], 200);
  EXPECT_EQ((*reply)["ok"]["streamStopped"], false);
  // The finished call is no longer known under its callId, so cancelling it gives false, as for an
  // id never used.
  EXPECT_EQ(call(2, "cancel_http", {{"callId", "call-1"}}), ok(2, false));
}

TEST_F(Headless, LargeRequestBodyArrivesWhole) {
  LoopbackHttpServer server;
  server.on("/size", [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/plain"}}, std::to_string(ex.request.body.size()));
  });
  std::string body(20 * 1024 * 1024, 'x');
  // Every 4093rd byte is replaced by a changing value, for example 77 at position 4093 and 154 at
  // 8186. In a body of equal bytes, a block that was swapped or repeated would go unnoticed.
  for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>(i % 251);
  program.send(json{{"id", 1},
                    {"cmd", "execute_http"},
                    {"args",
                     {{"request",
                       {{"method", "POST"}, {"url", server.url("/size")}, {"bodyBase64", text::base64_encode(body)}}}}}});
  auto reply = program.message(std::chrono::seconds(60));
  ASSERT_TRUE(reply);
  // The server answers with the size it received, 20971520, as text; the reply carries that text
  // in base64.
  EXPECT_EQ((*reply)["ok"]["bodyBase64"], text::base64_encode(std::to_string(body.size())));
  ASSERT_EQ(server.requests().size(), 1u);
  // EXPECT_TRUE and not EXPECT_EQ, which would print both 20 MiB bodies on a failure.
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
  // With no body there is no chunk, yet the channel is still ended, at 0, and before the reply.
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
  // Closed straight after sending, without waiting for the answer: the call must still be answered
  // before the program exits.
  program.close_input();
  auto reply = program.message();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"]["statusCode"], 200);
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(Headless, EndOfInputCancelsStreamedCallsLikeAPageThatGoes) {
  LoopbackHttpServer server;
  program.send(json{{"id", "endless"},
                    {"cmd", "execute_http_stream"},
                    {"args",
                     {{"request", {{"method", "GET"}, {"url", server.url("/sse-forever")}}},
                      {"callId", "forever"},
                      {"onChunk", "__CHANNEL__:1"}}}});
  program.send(json{{"id", "slow"},
                    {"cmd", "execute_http"},
                    {"args", {{"request", {{"method", "GET"}, {"url", server.url("/delay-head/300")}}}}}});
  // Waiting for the first chunk makes sure that the stream is under way when the input is closed.
  auto first = program.message();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["channel"], 1) << *first;
  program.close_input();
  // Chunks may still come between the two replies, and the replies may come in either order, so
  // they are kept by id. The limit of 5000 lines ends the loop if the stream is not cancelled.
  std::map<std::string, json> replies;
  // The stream ticks every few milliseconds; a process that kept it would go on for ever.
  for (int lines = 0; replies.size() < 2 && lines < 5000; ++lines) {
    auto line = program.message();
    if (!line) break;
    if (line->contains("id")) replies[(*line)["id"]] = *line;
  }
  EXPECT_EQ(program.wait(), 0);
  ASSERT_TRUE(replies.contains("slow"));
  EXPECT_EQ(replies["slow"]["ok"]["statusCode"], 200);
  ASSERT_TRUE(replies.contains("endless"));
  // A cancelled stream is still answered with ok; streamStopped tells it from one that ended by
  // itself, which reports false.
  EXPECT_EQ(replies["endless"]["ok"]["streamStopped"], true);
}

TEST_F(Headless, EventsAimedAtTheMainWindowAreWritten) {
  const std::pair<json, bool> cases[] = {
      {"main", true},
      {{{"kind", "WebviewWindow"}, {"label", "main"}}, true},
      {{{"kind", "Any"}}, true},
      {"other", false},
  };
  int id = 0;
  // For the target other only the reply may come. An event written by mistake would be read in its
  // place and fail the comparison.
  for (const auto& [target, written] : cases) {
    program.send(json{{"id", ++id}, {"cmd", "plugin:event|emit_to"}, {"args", {{"target", target}, {"event", "to:main"}, {"payload", id}}}});
    if (written) {
      EXPECT_EQ(program.message(), (json{{"event", "to:main"}, {"payload", id}})) << target;
    }
    EXPECT_EQ(program.message(), ok(id, nullptr)) << target;
  }
}

TEST_F(Headless, RestartIsRefusedAndNoLineIsLost) {
  // The second call is sent before the first is answered, so it may already be waiting in the
  // input when the restart is refused.
  program.send(std::string(R"({"id":1,"cmd":"plugin:process|restart","args":{}})"));
  program.send(std::string(R"({"id":2,"cmd":"install_source"})"));
  EXPECT_EQ(program.message(), error(1, "The program cannot restart without a window"));
  EXPECT_EQ(program.message(), ok(2, nullptr));
}

// Only the exit status is checked; whether a reply is written before the exit is left open.
TEST_F(Headless, ProcessExitEndsWithItsCode) {
  program.send(std::string(R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})"));
  EXPECT_EQ(program.wait(), 3);
}

TEST(WindowStart, WithoutADisplayEndsWithStatus101AndSaysWhy) {
  TempDir dir;
  // No arguments, so the program tries to open its window; both display variables are emptied so
  // that neither X11 nor Wayland can be reached.
  Program program({}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", dir.path()}});
  auto message = program.error_line("error while running Corvantis desktop application: ");
  EXPECT_TRUE(message);
  EXPECT_EQ(program.wait(), 101);
}

}  // namespace
}  // namespace corvantis::test
