// The start page in the real window (Xvfb in CI): it shows the agent's port,
// a site's pairing request with its code, and the paired site, and its
// Approve and Revoke buttons act through the commands.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent.h"
#include "client.h"
#include "program.h"

namespace corvantis::web_agent {
namespace {

using nlohmann::json;

// Runs inside the page and reports three steps in the order the test reads them: listening, then
// approved with the paired site, then revoked. The code is copied before the click, while the
// pending request is still on the page. An exception at any step becomes a `failed` report, so the
// test stops with its text instead of waiting for the next key.
constexpr std::string_view kScript = R"js(
const button = (selector, label) => [...document.querySelectorAll(selector)].find((b) => b.textContent === label);
(async () => {
  const state = await until(() => {
    const node = document.querySelector(".agent .state");
    return node && node.textContent.includes("listening") ? node.textContent : null;
  });
  report({ listening: state });
  const approve = await until(() => button(".pending button", "Approve"));
  const code = document.querySelector(".pending .code").textContent;
  approve.click();
  const paired = await until(() => {
    const node = document.querySelector(".pairings li span");
    return node ? node.textContent : null;
  });
  report({ approved: code, paired });
  (await until(() => button(".pairings button", "Revoke"))).click();
  await until(() => document.querySelector(".pairings .none"));
  report({ revoked: true });
})().catch((e) => report({ failed: String(e) }));
)js";

// The page's next report that has `key`, or its failure.
json report(test::Program& program, const std::string& key) { return test::page_report(program, {key, "failed"}); }

TEST(AgentStartPage, ApprovesAndRevokesASite) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display: run under xvfb-run (scripts/test.sh does)";
  test::TempDir dir;
  auto env = test::window_env(dir, "script.js", kScript);
  // Port 0 lets the system pick a free port, which is why the test has to learn the real one from
  // the page.
  env["CORVANTIS_TEST_AGENT_PORTS"] = "0";
  test::Program program({}, env);
  auto listening = report(program, "listening");
  ASSERT_TRUE(listening.contains("listening")) << listening;
  std::string text = listening["listening"];
  auto colon = text.rfind(':');
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string origin(production_origin());

  // By now the script is waiting for an Approve button, which needs this request to be pending.
  testing::Client asking(port);
  asking.send(testing::request_text("POST", "/v1/pair", host, origin));
  auto started = asking.read();
  ASSERT_TRUE(started);
  auto approved = report(program, "approved");
  ASSERT_TRUE(approved.contains("approved")) << approved;
  EXPECT_EQ(approved["approved"], started->json()["code"]);
  // `rfind(origin, 0)` can match only at position 0, so this checks how the text starts; more may
  // follow the origin.
  EXPECT_EQ(approved["paired"].get<std::string>().rfind(origin, 0), 0u);

  testing::Client collecting(port);
  collecting.send(testing::request_text("GET", "/v1/pair/" + started->json()["pairingId"].get<std::string>(), host,
                                        origin));
  EXPECT_EQ(collecting.read()->json()["status"], "approved");
  EXPECT_TRUE(report(program, "revoked").contains("revoked"));
}

}  // namespace
}  // namespace corvantis::web_agent
