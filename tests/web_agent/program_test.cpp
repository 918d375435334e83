// The agent inside the whole program: `corvantis --headless` with its
// settings in a private folder, a page pairing through it, and one run in a
// real browser.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <optional>

#include "agent.h"
#include "client.h"
#include "program.h"
#include "support/chromium.h"
#include "support/http_server.h"

namespace corvantis::web_agent {
namespace {

using nlohmann::json;
using testing::Client;
using testing::request_text;

// Replies and events arrive on one message stream from the running program. The call and event
// helpers sort them apart, so a test must read messages through these two and not from the program
// directly.
class AgentProgram : public ::testing::Test {
 protected:
  // Declared before the program, which takes its runtime and config folders from this path when it
  // is constructed. Members are destroyed in reverse order, so the program goes before the folder
  // it writes to.
  test::TempDir dir;
  test::Program program{{"--headless"},
                        {{"XDG_RUNTIME_DIR", dir.path()},
                         {"XDG_CONFIG_HOME", dir.path() + "/config"},
                         {"CORVANTIS_TEST_AGENT_PORTS", "0"}}};
  // Events that were read while call waited for its reply. Without this queue, an event sent ahead
  // of a reply would be lost to the test that asks for it next.
  std::deque<json> events;
  int next_id = 0;

  // One call's reply; events that come first are kept for later.
  json call(const std::string& cmd, const json& args = json::object()) {
    // Ids count up from 1 and pair a reply with its command; a reply carrying another id is
    // skipped.
    int id = ++next_id;
    program.send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
    for (;;) {
      auto message = program.message();
      if (!message) {
        ADD_FAILURE() << "no reply to " << cmd;
        return {};
      }
      if (message->contains("event")) {
        events.push_back(*message);
        continue;
      }
      if ((*message)["id"] == id) return *message;
    }
  }
  // Looks through the kept events first and then reads on. Events with other names are discarded
  // on the way, so a test must ask for events in the order they are sent: asking for "changed"
  // first would lose the pairing request that came before it.
  json event(const std::string& name) {
    for (;;) {
      while (!events.empty()) {
        auto e = events.front();
        events.pop_front();
        if (e["event"] == name) return e["payload"];
      }
      auto message = program.message();
      if (!message) {
        ADD_FAILURE() << "no event " << name;
        return {};
      }
      if (message->contains("event")) events.push_back(*message);
    }
  }
  // The port is not a number until the agent listens, so this asks again up to 2000 times with 5
  // ms between, about 10 seconds of waiting. It returns 0 after recording a failure.
  std::uint16_t port() {
    for (int i = 0; i < 2000; ++i) {
      auto status = call("web_agent_status")["ok"];
      if (status["port"].is_number()) return status["port"];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the agent did not listen";
    return 0;
  }
};

TEST_F(AgentProgram, PairsThroughTheCommandsAndEvents) {
  test::LoopbackHttpServer upstream;
  const std::uint16_t agent_port = port();
  const std::string host = "127.0.0.1:" + std::to_string(agent_port);
  const std::string origin(production_origin());
  // Opens a new connection for each request. Without an answer it returns a default Reply with
  // status 0, which the caller's expectations then reject.
  auto http = [&](std::string_view method, std::string_view target, std::string_view body = {},
                  std::vector<std::string> extra = {}) {
    Client client(agent_port);
    client.send(request_text(method, target, host, origin, body, std::move(extra)));
    return client.read().value_or(testing::Reply{});
  };

  auto started = http("POST", "/v1/pair").json();
  auto request = event("web-agent:pairing-request");
  EXPECT_EQ(request, (json{{"id", started["pairingId"]}, {"origin", origin}, {"code", started["code"]}}));
  // This event follows the pairing request, so it has to be fetched second. Its payload is null.
  EXPECT_TRUE(event("web-agent:changed").is_null());
  auto pending = call("web_agent_status")["ok"]["pending"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["code"], started["code"]);

  // The integer 1 is not taken for true. Neither this nor the unknown id uses up the request,
  // which is still there to be approved below.
  EXPECT_EQ(call("web_agent_answer_pairing", {{"id", started["pairingId"]}, {"approve", 1}})["error"],
            "invalid args `approve` for command `web_agent_answer_pairing`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(call("web_agent_answer_pairing", {{"id", "nope"}, {"approve", true}})["error"],
            "This approval request has expired. Send the request from the web app again.");
  auto answered = call("web_agent_answer_pairing", {{"id", started["pairingId"]}, {"approve", true}});
  // The key is checked before its value, because indexing a missing key here would insert a null
  // and make an error reply look like success.
  EXPECT_TRUE(answered.contains("ok") && answered["ok"].is_null()) << answered;
  auto approved = http("GET", "/v1/pair/" + std::string(started["pairingId"])).json();
  ASSERT_EQ(approved["status"], "approved");
  const std::string auth = "Authorization: Bearer " + std::string(approved["token"]);
  auto executed = http("POST", "/v1/execute", json{{"method", "GET"}, {"url", upstream.url("/status/204")}}.dump(),
                       {auth});
  // The 204 is what the upstream answered, carried inside the agent's own JSON reply.
  EXPECT_EQ(executed.json()["statusCode"], 204);

  // The settings file holds the digest, never the token.
  auto saved = testing::read_file(dir.path() + "/config/com.ondek.desktop/web-agent.json");
  EXPECT_EQ(saved.find(std::string(approved["token"])), std::string::npos);
  EXPECT_NE(saved.find(sha256_hex(std::string(approved["token"]))), std::string::npos);

  auto status = call("web_agent_revoke", {{"origin", origin}})["ok"];
  EXPECT_TRUE(status["pairings"].empty());
  // The body "{}" is incomplete as well, yet the answer is 401: the token is checked before the
  // body.
  EXPECT_EQ(http("POST", "/v1/execute", "{}", {auth}).status, 401u);

  EXPECT_EQ(call("web_agent_set_extra_origins", {{"origins", {"ftp://x"}}})["error"],
            std::string("ftp://x is not a web address like https://") + CORVANTIS_AGENT_EXAMPLE_HOST);
  // An accepted origin is stored normalised, with lower-case scheme and host and without the
  // trailing slash.
  EXPECT_EQ(call("web_agent_set_extra_origins", {{"origins", {"HTTP://Site.Example/"}}})["ok"]["extraOrigins"],
            json::array({"http://site.example"}));

  auto off = call("web_agent_set_enabled", {{"enabled", false}})["ok"];
  EXPECT_EQ(off["enabled"], false);
  EXPECT_TRUE(off["port"].is_null());
  // The listener is gone by the time the command has replied, so a connection fails at once
  // without polling.
  EXPECT_FALSE(Client(agent_port).connected());
  EXPECT_NE(testing::read_file(dir.path() + "/config/com.ondek.desktop/web-agent.json").find("\"enabled\": false"),
            std::string::npos);
  auto on = call("web_agent_set_enabled", {{"enabled", true}})["ok"];
  EXPECT_TRUE(on["port"].is_number());
}

// A real browser pairs, sends a request and a streamed one with fetch: the
// pre-flight, the CORS headers and NDJSON reading as a browser does them.
TEST_F(AgentProgram, ABrowserPairsAndSendsThroughTheAgent) {
  // A missing browser counts as a failure and not as a skipped test.
  if (!test::Chromium::installed()) {
    ADD_FAILURE() << "chromium is not installed (scripts/packages.sh install)";
    return;
  }
  test::LoopbackHttpServer upstream;
  test::LoopbackHttpServer site;
  const std::uint16_t agent_port = port();
  // The raw string is interrupted twice to insert the agent's and the upstream's addresses. An
  // exception in main is reported too, so a broken step shows up below as a mismatch with its
  // message instead of a timeout.
  const std::string page = R"(<!doctype html><script>
const agent = "http://127.0.0.1:)" + std::to_string(agent_port) + R"(";
const upstream = ")" + upstream.url("") + R"(";
const report = (value) => fetch("/report", {method: "POST", body: JSON.stringify(value)});
async function main() {
  const started = await (await fetch(agent + "/v1/pair", {method: "POST"})).json();
  let state;
  do {
    state = await (await fetch(agent + "/v1/pair/" + started.pairingId + "?wait=1")).json();
  } while (state.status === "pending");
  if (state.status !== "approved") throw new Error("pairing " + state.status);
  const headers = {"authorization": "Bearer " + state.token, "content-type": "application/json"};
  const plain = await (await fetch(agent + "/v1/execute", {method: "POST", headers,
      body: JSON.stringify({method: "GET", url: upstream + "/status/200"})})).json();
  const streamed = await fetch(agent + "/v1/execute-stream", {method: "POST", headers,
      body: JSON.stringify({callId: "browser", method: "GET", url: upstream + "/sse"})});
  const reader = streamed.body.pipeThrough(new TextDecoderStream()).getReader();
  let text = "";
  for (;;) {
    const {value, done} = await reader.read();
    if (done) break;
    text += value;
  }
  const lines = text.split("\n").filter((l) => l).map((l) => JSON.parse(l));
  await report({status: plain.statusCode, type: streamed.headers.get("content-type"),
                lines: lines.map((l) => Object.keys(l)[0]), stopped: lines[lines.length - 1].done.streamStopped});
}
main().catch((e) => report({error: String(e)}));
</script>)";
  site.on("/page", [page](test::Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/html"}}, page);
  });
  auto reported = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  site.on("/report", [reported, once](test::Exchange& ex) {
    // Setting a promise twice throws, so a second report from the page must not reach set_value.
    std::call_once(*once, [&] { reported->set_value(ex.request.body); });
    ex.respond(204, "No Content", {}, "");
  });
  const std::string site_origin = "http://127.0.0.1:" + std::to_string(site.port());
  // The site has to be allowed before the browser loads the page, whose first request to the agent
  // would otherwise be refused.
  ASSERT_TRUE(call("web_agent_set_extra_origins", {{"origins", {site_origin}}}).contains("ok"));

  // Held in an optional so that the browser can be ended as soon as the report is in, ahead of the
  // assertions.
  std::optional<test::Chromium> browser(std::in_place, site.url("/page"));
  ASSERT_TRUE(browser->started());

  // The user approves what the page asked for.
  auto request = event("web-agent:pairing-request");
  EXPECT_EQ(request["origin"], site_origin);
  EXPECT_TRUE(call("web_agent_answer_pairing", {{"id", request["id"]}, {"approve", true}}).contains("ok"));

  auto result = reported->get_future();
  bool arrived = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  browser.reset();
  ASSERT_TRUE(arrived) << "the page reported nothing";
  auto report = json::parse(result.get());
  // Each entry in lines is the first key of one NDJSON line: three chunks, then done. The stream
  // ended by itself, hence stopped is false.
  EXPECT_EQ(report, (json{{"status", 200},
                          {"type", "application/x-ndjson"},
                          {"lines", {"chunk", "chunk", "chunk", "done"}},
                          {"stopped", false}}));
}

}  // namespace
}  // namespace corvantis::web_agent
