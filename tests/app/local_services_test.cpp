// The local services driven through `corvantis --headless`: the commands'
// argument decoding and replies, with a model peer and a proxy in the
// environment that must see nothing.
#include <gtest/gtest.h>

#include "program.h"
#include "support/model_peer.h"

namespace corvantis::test {
namespace {

using nlohmann::json;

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
    program.send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
    auto reply = program.message();
    EXPECT_TRUE(reply) << "no reply to " << cmd;
    return reply.value_or(json());
  }
};

TEST_F(LocalServices, LocalModelCommands) {
  ModelPeer peer;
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
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace corvantis::test
