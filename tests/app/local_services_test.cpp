// The local services driven through `corvantis --headless`: the commands'
// argument decoding and replies, with a model peer and a proxy in the
// environment that must see nothing, and a sign-in whose browser is started
// once the opener has reported the URL.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "program.h"
#include "support/browser.h"
#include "support/model_peer.h"

namespace corvantis::test {
namespace {

using nlohmann::json;

// The proxy is declared before the program because its port goes into the program's environment.
// no_proxy is emptied, so loopback addresses are not exempted there: a request that heeded the
// proxy variables would show up in proxy.requests().
class LocalServices : public ::testing::Test {
 protected:
  TempDir runtime;
  LoopbackHttpServer proxy;
  Program program{{"--headless"},
                  {{"XDG_RUNTIME_DIR", runtime.path()},
                   {"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())},
                   {"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())},
                   {"no_proxy", ""},
                   {"NO_PROXY", ""},
                   {"CORVANTIS_TEST_REPORT", "1"}}};

  json call(const json& id, const std::string& cmd, const json& args) {
    // Reads one line and takes it as the reply, so it suits only calls that can be answered
    // without a further step by the test.
    program.send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
    auto reply = program.message();
    EXPECT_TRUE(reply) << "no reply to " << cmd;
    return reply.value_or(json());
  }
};

TEST_F(LocalServices, LocalModelCommands) {
  ModelPeer peer;
  // The peer lists b before a, and the reply is expected as a, b, so the peer's order is not
  // simply passed on.
  peer.script_models({200, R"({"data":[{"id":"b"},{"id":"a"}]})"});
  const json chat = {{"baseUrl", peer.base_url()}, {"model", "m"}, {"prompt", "hi"}};
  const std::pair<std::string, json> cases[] = {
      {"local_model_list", {{"baseUrl", peer.base_url()}}},
      {"local_model_chat", {{"request", chat}}},
      {"local_model_chat", {{"request", json::array({peer.base_url(), "m", "", "hi"})}}},
      {"local_model_list", json::object()},
      {"local_model_chat", {{"request", {{"baseUrl", peer.base_url()}, {"model", "m"}}}}},
      {"local_model_chat", {{"request", {{"baseUrl", "http://10.0.0.1/"}, {"model", " "}, {"prompt", ""}}}}},
  };
  // Matched with cases by index, which is also the id sent. The array form of the request is read
  // by position, with prompt last. The last case has a blank model and an empty prompt as well,
  // but the address is what gets reported.
  const json replies[] = {
      {{"ok", {"a", "b"}}},
      {{"ok", {{"text", "hello"}, {"model", "peer-model"}}}},
      {{"ok", {{"text", "hello"}, {"model", "peer-model"}}}},
      {{"error", "invalid args `baseUrl` for command `local_model_list`: command local_model_list missing required key baseUrl"}},
      {{"error", "invalid args `request` for command `local_model_chat`: missing field `prompt`"}},
      {{"error", "Local models must run on this computer (localhost or 127.0.0.1)."}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    json expected = replies[i];
    expected["id"] = i;
    EXPECT_EQ(call(i, cases[i].first, cases[i].second), expected) << cases[i].first;
  }
  // Only the first three cases may reach the peer; the others have to be refused before anything
  // is sent.
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_TRUE(proxy.requests().empty());
}

// Linux keeps one entry per thread in /proc/<pid>/task, so counting the entries counts the
// threads.
std::size_t thread_count(int pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++count;
  return count;
}

// Chats that wait on the model hold no thread each: the program's threads stay
// as they were while many are under way, and every one is answered.
TEST_F(LocalServices, ManyChatsUnderWayKeepTheThreadCount) {
  ModelPeer peer;
  const json chat = {{"baseUrl", peer.base_url()}, {"model", "m"}, {"prompt", "hi"}};
  // One chat runs to its end before the count is taken, so threads started on first use are
  // already in it.
  EXPECT_TRUE(call(0, "local_model_chat", {{"request", chat}}).contains("ok"));
  const std::size_t before = thread_count(program.pid());

  constexpr int kChats = 200;
  peer.script_chat({{200, completion("slow"), 3000}});
  for (int i = 1; i <= kChats; ++i) program.send(json{{"id", i}, {"cmd", "local_model_chat"}, {"args", {{"request", chat}}}});
  // One more than kChats because the peer has also recorded the first chat. Waiting for all 201
  // requests means that the count below is taken once every chat has reached the peer.
  ASSERT_EQ(peer.wait_for_requests(kChats + 1).size(), std::size_t{kChats + 1});
  EXPECT_LE(thread_count(program.pid()), before + 1);

  // Replies may come in any order; 200 replies with 200 different ids mean that each chat was
  // answered once.
  std::set<int> answered;
  for (int i = 1; i <= kChats; ++i) {
    auto reply = program.message();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], (json{{"text", "slow"}, {"model", "peer-model"}})) << *reply;
    answered.insert((*reply)["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), std::size_t{kChats});
}

TEST_F(LocalServices, SignInThroughTheOpener) {
  std::uint16_t port = free_port();
  const std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  const std::string authorization = "https://id.example/authorize?client_id=c&redirect_uri=" + callback;
  // Sent without call, because no reply can come until the browser's visit below has been made.
  program.send(json{{"id", 1},
                    {"cmd", "oauth2_authorize"},
                    {"args", {{"authorizationUrl", authorization}, {"callbackUrl", callback}, {"timeoutMs", nullptr}}}});
  auto reported = program.error_line("corvantis-test: {\"opened\"");
  ASSERT_TRUE(reported);
  // The reported line has a prefix, so parsing starts at its first brace. The URL must have been
  // handed over unchanged.
  EXPECT_EQ(json::parse(reported->substr(reported->find('{')))["opened"], authorization);
  // Plays the browser returning from the sign-in: code and state of this query must come back in
  // the command's reply. The null timeoutMs sent above is accepted.
  auto answers = visit("127.0.0.1", port, {{{"GET /callback?code=xyz&state=s HTTP/1.1\r\n\r\n"}}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK\r\n")) << answers[0];
  EXPECT_EQ(program.message(), (json{{"id", 1}, {"ok", {{"code", "xyz"}, {"state", "s"}}}}));

  // These calls are refused before any sign-in starts, so they are answered at once. A timeout
  // given as a string is not converted to a number.
  const std::pair<json, std::string> refusals[] = {
      {{{"authorizationUrl", authorization}, {"callbackUrl", callback}, {"timeoutMs", "5"}},
       "invalid args `timeoutMs` for command `oauth2_authorize`: invalid type: string \"5\", expected u64"},
      {{{"authorizationUrl", authorization}},
       "invalid args `callbackUrl` for command `oauth2_authorize`: command oauth2_authorize missing required key "
       "callbackUrl"},
      {{{"authorizationUrl", "ftp://x"}, {"callbackUrl", callback}, {"timeoutMs", 5}},
       "The auth URL must start with http:// or https://."},
  };
  for (const auto& [args, message] : refusals)
    EXPECT_EQ(call(2, "oauth2_authorize", args), (json{{"id", 2}, {"error", message}})) << args;
}

}  // namespace
}  // namespace corvantis::test
