// The real window under a display (Xvfb in CI): the start page from the
// asset table, calls, events and channels through the page bridge, the access
// check for a remote page, the single-instance hand-over and the window size.
// A test script, named by an environment variable only tests set, runs in the
// page and reports on standard error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "program.h"
#include "support/http_server.h"
#include "x_window.h"

// Handed to posix_spawnp below, so that the X server starts with the test's own environment.
extern char** environ;

namespace corvantis::test {
namespace {

using nlohmann::json;

// Each test has its own folder and so its own data and instance socket. Programs started with the
// same variables share both, which the hand-over and storage tests rely on; those started in
// separate tests do not meet.
class Window : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running. A DISPLAY that is set but empty counts as
  // none.
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display: run under xvfb-run (scripts/test.sh does)";
  }

  std::map<std::string, std::string> env(const std::string& script_body, std::map<std::string, std::string> extra = {},
                                         const std::string& frame_script_body = {}) {
    // The counter gives each script its own file name, scenario-1.js and so on, so a later call
    // does not overwrite the script of a program still running.
    auto vars = window_env(dir, "scenario-" + std::to_string(++scripts) + ".js", script_body, frame_script_body);
    // Extra variables win over the defaults, so a test can point the program elsewhere, as with
    // XDG folders or DISPLAY. An empty value stays in the map and makes Program remove the
    // variable.
    for (auto& [k, v] : extra) vars[k] = v;
    return vars;
  }

  // The next report of the page that has `key`.
  static json report(Program& program, const std::string& key) { return page_report(program, {key}); }

  // Programs are locals of the test bodies, so they have ended before the fixture removes this
  // folder.
  TempDir dir;
  int scripts = 0;
};

// Each call is settled into an ok or an error value, so one refusal does not stop the calls after
// it. If the script itself throws, it still reports a result, and the test fails on the values
// instead of waiting out the time limit.
TEST_F(Window, StartPageLoadsAndCallsAndEventsRoundTrip) {
  Program program({}, env(R"js(
(async () => {
  const r = { title: document.title, href: location.href, root: !!document.getElementById("root") };
  // Calls reach the window only through the bridge: no message handler a page could post to.
  r.handler = typeof window.webkit.messageHandlers.corvantis;
  // Arguments our JSON reader refuses are answered, not left hanging.
  r.surrogate = await settle(I.invoke("install_source", { text: "\ud800" }));
  let deep = [];
  for (let i = 0; i < 1000; i++) deep = [deep];
  r.deep = await settle(I.invoke("install_source", { deep }));
  r.name = await settle(I.invoke("plugin:app|name"));
  r.version = await settle(I.invoke("plugin:app|version"));
  r.source = await settle(I.invoke("install_source", {}));
  r.unknown = await settle(I.invoke("Cancel_http", { callId: "x" }));
  r.setTitle = await settle(I.invoke("plugin:window|set_title", { title: "x" }));
  r.size = await settle(I.invoke("plugin:window|inner_size", { label: "main" }));
  r.event = await new Promise((resolve) => {
    I.listen("test:ping", (e) => resolve(e)).then(() => I.emit("test:ping", { n: 1 }));
  });
  report({ result: r });
})().catch((e) => report({ result: { failed: String(e) } }));
)js"));
  // The report has the form {"result": {...}}; the second index takes the inner object.
  json r = report(program, "result")["result"];
  EXPECT_EQ(r["title"], "Corvantis");
  EXPECT_EQ(r["href"], "corvantis-app://localhost/index.html");
  EXPECT_EQ(r["root"], true);
  EXPECT_EQ(r["handler"], "undefined");
  EXPECT_EQ(r["name"], json({{"ok", "Corvantis"}}));
  EXPECT_EQ(r["version"], json({{"ok", "1.0.1"}}));
  EXPECT_TRUE(r["source"].contains("ok")) << r;
  // The capital letter makes this an unknown name. Its error differs from the one for a command
  // that exists but is not allowed, as set_title shows below.
  EXPECT_EQ(r["unknown"], json({{"error", "Command Cancel_http not found"}}));
  // Only the start is compared, since the reader's own explanation follows and differs between a
  // lone surrogate and an array nested 1000 deep.
  for (const char* refused : {"surrogate", "deep"})
    EXPECT_TRUE(r[refused]["error"].get<std::string>().starts_with("The call is not valid JSON: ")) << r[refused];
  EXPECT_EQ(r["setTitle"], json({{"error", "Command plugin:window|set_title not allowed by ACL"}}));
  EXPECT_EQ(r["size"], json({{"ok", {{"width", 1440}, {"height", 960}}}}));
  EXPECT_EQ(r["event"]["event"], "test:ping");
  EXPECT_EQ(r["event"]["payload"], json({{"n", 1}}));
}

TEST_F(Window, ChannelDeliversNumberedMessagesInOrderThenEnds) {
  LoopbackHttpServer server;
  // A large piece between small ones takes the fetch path and may arrive late.
  std::string big(20000, 'x');
  // What the page must have put together from its messages: the three pieces the handler writes
  // below, without the response head.
  std::string body = "data: one\n\n" + ("data: " + big + "\n\n") + "data: three\n\n";
  // The pauses keep the pieces from being read as one block, which the count of at least three
  // messages depends on.
  server.on("/stream", [&](Exchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    ex.write("data: one\n\n");
    ex.sleep(100);
    ex.write("data: " + big + "\n\n");
    ex.sleep(100);
    ex.write("data: three\n\n");
  });
  // onend is set before the call so the end cannot pass unnoticed. The page waits for it as well
  // as for the reply, because messages may still be on their way when the reply arrives.
  Program program({}, env(R"js(
(async () => {
  const channel = new I.Channel();
  const got = [];
  const ended = new Promise((resolve) => { channel.onend = resolve; });
  channel.onmessage = (m) => got.push(m);
  const reply = await settle(I.invoke("execute_http_stream", {
    request: { method: "GET", url: ")js" + server.url("/stream") + R"js(" },
    callId: "w1",
    onChunk: channel,
  }));
  await ended;
  const text = got.map((m) => atob(m.bodyBase64)).join("");
  report({ result: { status: reply.ok && reply.ok.statusCode, count: got.length, text } });
})().catch((e) => report({ result: { failed: String(e) } }));
)js"));
  json r = report(program, "result")["result"];
  EXPECT_EQ(r["status"], 200) << r;
  // The stream may be cut into more messages than pieces, so only a lower bound holds. The joined
  // text below is what proves that nothing is lost, doubled or out of order.
  EXPECT_GE(r["count"].get<int>(), 3) << r.dump().substr(0, 300);
  EXPECT_EQ(r["text"], body);
}

TEST_F(Window, RemotePageIsRefusedOurCommands) {
  LoopbackHttpServer server;
  server.on("/page", [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/html"}}, "<!doctype html><title>remote</title><p>remote page</p>");
  });
  // CORVANTIS_TEST_URL makes the window open the remote page instead of the start page; the test
  // script runs there as well.
  Program program({}, env(R"js(
(async () => {
  const r = { href: location.href };
  r.source = await settle(I.invoke("install_source", {}));
  r.name = await settle(I.invoke("plugin:app|name"));
  r.fetch = await settle(I.invoke("plugin:__CHANNEL__|fetch", { key: 0 }));
  report({ result: r });
})();
)js",
                                        {{"CORVANTIS_TEST_URL", server.url("/page")}}));
  json r = report(program, "result")["result"];
  // Shows that the script ran in the remote page; from the start page the same calls would succeed
  // and the refusals below would mean nothing.
  EXPECT_EQ(r["href"], server.url("/page"));
  EXPECT_EQ(r["source"], json({{"error", "Command install_source not allowed by ACL"}}));
  EXPECT_EQ(r["name"], json({{"error", "Command plugin:app|name not allowed by ACL"}}));
  // Only the refusal counts here; its wording is left open.
  EXPECT_TRUE(r["fetch"].contains("error")) << r;
}

// A remote page first takes what it can of the bridge, keeps the bridge of a
// frame it then points at our content, and hands on what it took; then a
// remote frame inside our page tries its own bridge, ours and what it was
// handed. Only our page's own call runs.
TEST_F(Window, FramesThatDoNotShowOurContentAreRefused) {
  LoopbackHttpServer server;
  server.on("/first", [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/html"}}, "<!doctype html><title>first</title><p>remote</p>");
  });
  // This page tries the calls from inside a frame and then posts its findings to the page around
  // it, because only that page's script reports to the test. What it was handed comes in the part
  // of its address after "#".
  server.on("/frame", [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/html"}}, R"html(<!doctype html><script>
(async () => {
  const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error }));
  const I = window.__CORVANTIS_INTERNALS__;
  const r = { bridge: typeof I };
  if (I) {
    r.open = await settle(I.invoke("plugin:opener|open_url", { url: "https://example.com/from-frame" }));
    r.source = await settle(I.invoke("install_source", {}));
    r.fetch = await settle(I.invoke("plugin:__CHANNEL__|fetch", { key: 0 }));
  }
  try { r.parent = typeof parent.__CORVANTIS_INTERNALS__; } catch (e) { r.parent = "blocked"; }
  const handler = window.webkit && window.webkit.messageHandlers.corvantis;
  r.handler = typeof handler;
  const taken = decodeURIComponent(location.hash.slice(1)).split(":")[0];
  if (handler) handler.postMessage(taken + ":7\n" + JSON.stringify({ cmd: "plugin:opener|open_url",
                                                                     args: { url: "https://example.com/taken" } }));
  parent.postMessage(JSON.stringify(r), "*");
})();
</script>)html");
  });
  // The script runs twice: first in the remote page, then in ours, once the remote page has moved
  // the window there. The two share no storage, so the first run hands its findings over in the
  // part of the address after "#". The second run adds the remote frame, waits for its message,
  // makes its own call and reports everything together.
  Program program({}, env(R"js(
if (location.protocol === "http:") (async () => {
  const handler = window.webkit.messageHandlers.corvantis;
  let taken = "";
  if (handler) handler.postMessage = (m) => { taken = String(m).split("\n")[0]; };
  const bridge = window.__CORVANTIS_INTERNALS__;
  if (bridge) bridge.invoke("plugin:app|name").catch(() => {});
  // A bridge kept from a frame of ours that then shows our content.
  const frame = document.createElement("iframe");
  const loaded = () => new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
  frame.src = "/first";
  document.body.append(frame);
  await loaded();
  const kept = frame.contentWindow.__CORVANTIS_INTERNALS__;
  frame.src = "corvantis-app://localhost/index.html";
  await loaded();
  let keptCall;
  try {
    keptCall = await settle(kept.invoke("plugin:opener|open_url", { url: "https://example.com/kept" }));
  } catch (e) {
    keptCall = { thrown: String(e) };
  }
  const state = encodeURIComponent(JSON.stringify({ taken, kept: keptCall }));
  location.href = "corvantis-app://localhost/index.html#" + state;
})(); else {
  const first = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  window.addEventListener("message", async (e) => {
    const r = JSON.parse(e.data);
    r.kept = first.kept;
    r.ours = await settle(I.invoke("plugin:opener|open_url", { url: "https://example.com/ours" }));
    report({ result: r });
  });
  const frame = document.createElement("iframe");
  frame.src = ")js" + server.url("/frame") + R"js(#" + encodeURIComponent(first.taken);
  document.body.append(frame);
}
)js",
                                        {{"CORVANTIS_TEST_URL", server.url("/first")}}));
  std::vector<std::string> opened;
  json r;
  // Addresses opened outside are reported as they happen, so they are collected until the result
  // arrives. The assertion ends the loop if the reports run out.
  while (r.is_null()) {
    auto report = next_page_report(program);
    ASSERT_TRUE(report);
    const json& value = *report;
    if (value.contains("opened")) opened.push_back(value["opened"]);
    if (value.contains("result")) r = value["result"];
  }
  // "blocked" is what the frame notes when the browser's same-origin rule throws on reading the
  // parent's bridge. The handler is expected to be absent, so nothing can be posted to it
  // directly. A null value under "ok" is the reply of a call that succeeded without a result.
  const std::pair<std::string, json> expected[] = {
      {"bridge", "object"},
      {"open", {{"error", "Command plugin:opener|open_url not allowed by ACL"}}},
      {"source", {{"error", "Command install_source not allowed by ACL"}}},
      {"parent", "blocked"},
      {"handler", "undefined"},
      {"kept", {{"error", "Error: The frame no longer shows the page that made this call"}}},
      {"ours", {{"ok", nullptr}}},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(r[name], value) << name;
  EXPECT_TRUE(r["fetch"].contains("error")) << r;
  // An error reply alone would not show that nothing was opened. The list must hold exactly our
  // page's address, without the ones ending in from-frame, taken or kept.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/ours"});
}

// Our page inside a page that is not ours, directly or with a remote frame
// between, could be laid under that page's controls (WebKit shows it despite
// our frame-ancestors and X-Frame-Options headers); so could a page at an
// address that only starts like ours. None of them has our commands. A
// frame of ours inside our own page keeps them.
TEST_F(Window, OurPageInsideAPageNotOursHasNoCommands) {
  LoopbackHttpServer server;
  server.on("/framing", [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/html"}},
               "<!doctype html><iframe src=\"corvantis-app://localhost/index.html#framed\"></iframe>");
  });
  // This runs in every frame, but the protocol check keeps remote frames silent. The one report
  // therefore comes from the innermost page, also when a remote frame stands between it and our
  // top page.
  const std::string frames = R"js(
if (location.protocol === "corvantis-app:")
  settle(I.invoke("web_agent_status")).then((r) => report({ framed: location.href, call: r.error || "ok" }));
)js";
  const std::string refused = "Command web_agent_status not allowed by ACL";
  // Each row sets up one nesting: a remote top page that frames ours, or our start page with one
  // added frame. `framed` is the address the reporting frame must see as its own.
  struct Case {
    std::string top;    // remote, or ours when empty
    std::string frame;  // a frame our page adds
    std::string framed;
    std::string call;
  } cases[] = {
      {server.url("/framing"), "", "corvantis-app://localhost/index.html#framed", refused},
      {"", server.url("/framing"), "corvantis-app://localhost/index.html#framed", refused},
      {"", "corvantis-app://localhost.other/index.html", "corvantis-app://localhost.other/index.html", refused},
      {"", "corvantis-app://localhost:1234/index.html", "corvantis-app://localhost:1234/index.html", refused},
      // WebKit shows it under the host after the "@".
      {"", "corvantis-app://localhost@x/index.html", "corvantis-app://x/index.html", refused},
      {"", "corvantis-app://localhost/index.html#own", "corvantis-app://localhost/index.html#own", "ok"},
  };
  for (const auto& c : cases) {
    // The address goes into a JavaScript string in single quotes, so a row's frame address must
    // not contain one.
    std::string add = "const f = document.createElement('iframe'); f.src = '" + c.frame + "'; document.body.append(f);";
    std::map<std::string, std::string> extra;
    // Without this variable the window opens our start page.
    if (!c.top.empty()) extra["CORVANTIS_TEST_URL"] = c.top;
    // With a remote top page the main script stays empty, since that page brings its own frame.
    Program program({}, env(c.frame.empty() ? "" : add, extra, frames));
    json r = report(program, "framed");
    // Compares the address as WebKit resolved it, which also shows that the right frame answered.
    // For example, "localhost@x" is reported with the host x.
    EXPECT_EQ(r["framed"], c.framed) << c.top << c.frame;
    EXPECT_EQ(r["call"], c.call) << c.top << c.frame;
  }
}

// Our page, left for a remote page and come back to with the history, has
// its calls and events however WebKit brings it back.
TEST_F(Window, OurPageComeBackToFromTheHistoryKeepsItsCommands) {
  LoopbackHttpServer server;
  server.on("/away", [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/html"}}, "<!doctype html><title>away</title><p>remote</p>");
  });
  // The mark in sessionStorage tells the first visit from the return. If the page is loaded again,
  // the script runs anew, finds the mark and checks. If WebKit restores the page from its cache,
  // the script does not run again, so the pageshow listener set on the first visit does the check.
  Program program({}, env(R"js(
const check = async (how) => {
  const name = await settle(I.invoke("plugin:app|name"));
  const event = await new Promise((resolve) => {
    I.listen("test:back", (e) => resolve(e.payload)).then(() => I.emit("test:back", 1), (error) => resolve({ error }));
  });
  report({ back: how, name, event });
};
// A page that moves on before its load event ends replaces its own entry.
const loaded = new Promise((resolve) =>
  document.readyState === "complete" ? resolve() : addEventListener("load", resolve, { once: true }));
if (location.protocol === "http:") loaded.then(() => setTimeout(() => history.back(), 0));
else if (!sessionStorage.getItem("left")) {
  sessionStorage.setItem("left", "1");
  addEventListener("pageshow", (e) => e.persisted && check("from the cache"));
  loaded.then(() => setTimeout(() => { location.href = ")js" + server.url("/away") + R"js("; }, 0));
} else check("loaded again");
)js"));
  // Either way of coming back is accepted; the report says which one it was, for the failure
  // message only.
  json r = report(program, "back");
  EXPECT_EQ(r["name"], json({{"ok", "Corvantis"}})) << r;
  EXPECT_EQ(r["event"], 1) << r;
}

// One request of a site to the agent on `port`, as its browser sends it;
// the agent's answer, head and body.
std::string agent_request(int port, const std::string& line, const std::string& origin, const std::string& extra = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A silent agent ends the reading after 20 seconds without data, so the test fails instead of
  // hanging.
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    std::string host = "127.0.0.1:" + std::to_string(port);
    // `extra` is inserted as whole header lines, so each of them must end with a carriage return
    // and a line feed. Asking for the connection to be closed lets the loop below read until the
    // end of the stream.
    std::string request = line + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin + "\r\n" + extra +
                          "Content-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE. If the
    // request is not sent whole, the answer stays empty.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The body starts four characters after the start of the blank line's "\r\n\r\n". An answer
// without a complete head gives a discarded value and does not throw.
json answer_body(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return json::parse(end == std::string::npos ? "" : answer.substr(end + 4), nullptr, false);
}

// The user has to see the code: a site's request brings the minimised
// window forward before the page hears of it.
TEST_F(Window, APairingRequestBringsTheMinimisedWindowForward) {
  // Port 0 lets the system pick a free port, so parallel runs do not collide, and the page reports
  // which one it is. It reports only after its listener is registered, so the pairing event cannot
  // come too early. If the wanted state never shows, the page reports the state it last sees,
  // which makes the failure readable.
  Program program({}, env(R"js(
const state = async () => ({ minimized: await I.invoke("plugin:window|is_minimized"),
                             visible: await I.invoke("plugin:window|is_visible") });
// The window's state follows the display's answer.
const minimized = (wanted) => until(async () => {
  const now = await state();
  return now.minimized === wanted && now;
}).catch(state);
I.listen("web-agent:pairing-request", async (e) => report({ request: e.payload, ...(await minimized(false)) }))
  .then(async () => {
    const status = await I.invoke("web_agent_status");
    report({ port: status.port, origin: status.builtinOrigins[0] });
    report({ minimised: await minimized(true) });
  });
)js",
                          {{"CORVANTIS_TEST_AGENT_PORTS", "0"}}));
  json ready = report(program, "port");
  ASSERT_TRUE(ready["port"].is_number()) << ready;
  ASSERT_TRUE(minimise_window_of(program.pid()));
  // The request may go out only once the page has seen itself minimised; otherwise a window that
  // never went down would pass as brought forward.
  EXPECT_EQ(report(program, "minimised")["minimised"], json({{"minimized", true}, {"visible", true}}));
  std::string answer = agent_request(ready["port"].get<int>(), "POST /v1/pair", ready["origin"]);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  json request = report(program, "request");
  EXPECT_EQ(request["request"]["origin"], ready["origin"]);
  // The code the page gets must be the one the site was given, since the user compares the two.
  EXPECT_EQ(request["request"]["code"], answer_body(answer)["code"]);
  EXPECT_EQ(request["minimized"], false);
  EXPECT_EQ(request["visible"], true);
}

// The start page's prompt says what approving means; the agent tells nothing
// when a paired site uses it, so the page reads the status again when the
// window comes back and shows when the site last did.
TEST_F(Window, StartPageSaysWhatApprovingMeansAndShowsLastUseWhenTheWindowComesBack) {
  // Page and test take turns: the page reports a step, and the test does what leads to the next
  // one. The steps are port, prompt, paired, hidden and used, and they must be read in this order
  // because page_report drops what it skips.
  auto vars = env(R"js(
const paired = () => document.querySelector(".pairings li span");
(async () => {
  // Shown once the page listens for requests.
  await until(() => document.querySelector(".agent .state")?.textContent.includes("listening"));
  const status = await I.invoke("web_agent_status");
  report({ port: status.port, origin: status.builtinOrigins[0] });
  const row = await until(() => document.querySelector(".pending"));
  report({ prompt: row.textContent });
  [...row.querySelectorAll("button")].find((b) => b.textContent === "Approve").click();
  report({ paired: (await until(paired)).textContent });
  await until(() => document.visibilityState === "hidden");
  report({ hidden: true });
  report({ used: (await until(() => !paired().textContent.includes("never") && paired())).textContent });
})().catch((e) => report({ failed: String(e) }));
)js",
                  {{"CORVANTIS_TEST_AGENT_PORTS", "0"}});
  Program program({}, vars);
  json ready = report(program, "port");
  ASSERT_TRUE(ready["port"].is_number()) << ready;
  int port = ready["port"];
  std::string origin = ready["origin"];
  json asked = answer_body(agent_request(port, "POST /v1/pair", origin));
  ASSERT_TRUE(asked.contains("code")) << asked;
  // Asking for "failed" too ends the test with the script's own error as soon as it breaks.
  json prompted = page_report(program, {"prompt", "failed"});
  ASSERT_TRUE(prompted.contains("prompt")) << prompted;
  std::string prompt = prompted["prompt"];
  // The whole prompt need not match; each of these sentences has to be in it, with the origin and
  // code of this very request.
  for (const std::string& part : std::vector<std::string>{origin + " asks to pair. Code " + asked["code"].get<std::string>(),
                           "Approve only if the site shows this same code.",
                           "the site can send HTTP and gRPC requests from this computer until you revoke it.",
                           "The request stays open for two minutes after the site asked."})
    EXPECT_NE(prompt.find(part), std::string::npos) << part << " in " << prompt;
  json paired = page_report(program, {"paired", "failed"});
  ASSERT_TRUE(paired.contains("paired")) << paired;
  ASSERT_NE(paired["paired"].get<std::string>().find("(last used never)"), std::string::npos) << paired;
  // The site fetches the outcome under the id it got when it asked. The answer after approval
  // carries the token used below.
  json collected = answer_body(agent_request(port, "GET /v1/pair/" + asked["pairingId"].get<std::string>(), origin));
  ASSERT_EQ(collected["status"], "approved") << collected;

  ASSERT_TRUE(minimise_window_of(program.pid()));
  // The page has to be hidden before the site uses its token, so that a change seen later can only
  // come from reading the status again on return.
  ASSERT_TRUE(page_report(program, {"hidden", "failed"}).contains("hidden"));
  std::string token = collected["token"];
  // This request with the token is the use whose time the page should show.
  json hello = answer_body(agent_request(port, "GET /v1/hello", origin, "Authorization: Bearer " + token + "\r\n"));
  ASSERT_FALSE(hello.is_discarded());
  // A second start brings the window back.
  Program second({}, vars);
  // The second start finds the first one through the shared folders, hands over and ends with 0.
  EXPECT_EQ(second.wait(), 0);
  json used = page_report(program, {"used", "failed"});
  ASSERT_TRUE(used.contains("used")) << used;
  // rfind with position 0 looks only at the start of the text, so this checks a prefix. The page
  // reports only once "never" has gone from the row, so a time stands after it.
  EXPECT_EQ(used["used"].get<std::string>().rfind(origin + " (last used ", 0), 0u) << used;
}

// An answer that fails because the request is gone keeps its sentence on the
// page, which shows the requests as they now stand.
TEST_F(Window, AFailedAnswerStaysShownOverTheCurrentRequests) {
  // The page sends the refusal itself, without waiting for it, and then clicks Approve. The
  // click's answer comes second and finds the request gone, while the row it belongs to was still
  // on show.
  Program program({}, env(R"js(
(async () => {
  await until(() => document.querySelector(".agent .state")?.textContent.includes("listening"));
  const status = await I.invoke("web_agent_status");
  report({ port: status.port, origin: status.builtinOrigins[0] });
  const row = await until(() => document.querySelector(".pending"));
  const id = (await I.invoke("web_agent_status")).pending[0].id;
  // Answered elsewhere just before the click.
  I.invoke("web_agent_answer_pairing", { id, approve: false });
  [...row.querySelectorAll("button")].find((b) => b.textContent === "Approve").click();
  const message = await until(() => document.querySelector(".agent .message")?.textContent);
  report({ message, rows: document.querySelectorAll(".pending").length });
})().catch((e) => report({ failed: String(e) }));
)js",
                          {{"CORVANTIS_TEST_AGENT_PORTS", "0"}}));
  json ready = report(program, "port");
  ASSERT_TRUE(ready["port"].is_number()) << ready;
  ASSERT_TRUE(agent_request(ready["port"], "POST /v1/pair", ready["origin"]).starts_with("HTTP/1.1 200"));
  json r = page_report(program, {"message", "failed"});
  // The sentence must outlast the refresh that takes the row away, which is why the page reads the
  // message and the number of rows at the same moment.
  EXPECT_EQ(r["message"], "This approval request has expired. Send the request from the web app again.") << r;
  EXPECT_EQ(r["rows"], 0) << r;
}

// GTK and WebKitGTK come with the window module, loaded only for the window.
TEST_F(Window, WindowLibrariesAreMappedOnlyWhenTheWindowOpens) {
  // Linux lists each file mapped into a process in /proc/<pid>/maps, shared libraries included, so
  // searching that text for their names shows what is loaded at this moment.
  auto mapped = [](const Program& program) {
    std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return std::map<std::string, bool>{{"gtk", text.find("/libgtk-3.so") != std::string::npos},
                                       {"webkit", text.find("/libwebkit2gtk-4.1.so") != std::string::npos},
                                       {"module", text.find("/libcorvantis_window.so") != std::string::npos}};
  };
  {
    // The block ends this program before the window starts; both would use the same folders.
    Program headless({"--headless"}, env(""));
    headless.send(json{{"id", 1}, {"cmd", "plugin:app|name"}, {"args", json::object()}});
    // An answered call shows that the program is past its start, so the list is not read too
    // early.
    ASSERT_TRUE(headless.line());
    EXPECT_EQ(mapped(headless), (std::map<std::string, bool>{{"gtk", false}, {"webkit", false}, {"module", false}}));
  }
  Program window({}, env(R"js(report({ ready: true });)js"));
  ASSERT_FALSE(report(window, "ready").is_null());
  EXPECT_EQ(mapped(window), (std::map<std::string, bool>{{"gtk", true}, {"webkit", true}, {"module", true}}));
}

TEST_F(Window, SecondStartHandsOverItsDeepLinkAndExitsZero) {
  // The first window stays hidden, so being visible later can only come from the hand-over. The
  // listener is registered before the page reports ready, so a link sent after that report cannot
  // be lost.
  auto vars = env(R"js(
I.listen("deep-link://new-url", async (e) =>
  report({ link: e.payload, visible: await I.invoke("plugin:window|is_visible") }))
  .then(() => I.invoke("plugin:deep-link|get_current"))
  .then(async (current) => report({ ready: current, visible: await I.invoke("plugin:window|is_visible") }));
)js",
                  {{"CORVANTIS_TEST_HIDE", "1"}});
  // The link the first start was given is its current link.
  Program first({"corvantis://first/1"}, vars);
  json ready = report(first, "ready");
  EXPECT_EQ(ready["ready"], json::array({"corvantis://first/1"}));
  EXPECT_EQ(ready["visible"], false);
  // A peer that connects and then says nothing does not hold up later starts.
  int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // From here on a connection is opened to the first program's instance socket and left without a
  // word until the end of the test.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = vars["XDG_RUNTIME_DIR"] + "/com.ondek.desktop/instance.sock";
  // A Unix socket address has a fixed field for the path, and a longer path would overrun it in
  // the copy below. That copy takes one byte more than the text for the closing zero.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  {
    // This start comes before the one with the real link. If its argument were announced, that
    // report would arrive first and fail the comparison below.
    Program other({"other:x"}, vars);
    EXPECT_EQ(other.wait(), 0);
  }
  Program second({"corvantis://x/y"}, vars);
  EXPECT_EQ(second.wait(), 0);
  // Only the link of our scheme is announced, and the hidden window is shown again.
  json link = report(first, "link");
  EXPECT_EQ(link["link"], json::array({"corvantis://x/y"}));
  EXPECT_EQ(link["visible"], true);
  ::close(idle);
}

TEST_F(Window, SecondStartGivesUpOnAStoppedInstance) {
  auto vars = env("report({ ready: true });", {{"CORVANTIS_TEST_HIDE", "1"}});
  Program first({}, vars);
  // The first program must be up before it is stopped, or the second would find no instance and
  // open a window itself.
  report(first, "ready");
  // A stopped process keeps its listening socket, so the system still accepts connections for it,
  // but nothing ever answers them.
  first.signal(SIGSTOP);
  Program second({"corvantis://x/y"}, vars);
  // If the limit passes, wait() kills the second program and gives nullopt, which the assertion
  // below reports as a hang.
  auto status = second.wait(std::chrono::seconds(60));
  // Resumed before any assertion can leave the test, because a stopped process does not act on the
  // SIGTERM sent when `first` is destroyed.
  first.signal(SIGCONT);
  ASSERT_TRUE(status.has_value()) << "the second start hung";
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(second.error_line("does not answer", std::chrono::seconds(5)));
}

TEST_F(Window, ClickedLinksForANewWindowOpenOutside) {
  // The first four links are expected to go outside: a new-window target, Ctrl or Shift, with web,
  // mail and telephone addresses. A file address, a click with Alt and one with the middle button
  // are not, and a plain click on a fragment stays in the page. The 300 ms before the last report
  // leave time for the opened addresses to be reported first.
  Program program({}, env(R"js(
const links = [
  ["https://example.com/blank", "_blank", {}],
  ["http://127.0.0.1:9/ctrl", "", { ctrlKey: true }],
  ["mailto:someone@example.com", "_blank", {}],
  ["tel:+100", "", { shiftKey: true }],
  ["file:///etc/hostname", "_blank", {}],
  ["https://example.com/alt", "_blank", { altKey: true }],
  ["https://example.com/middle", "_blank", { button: 1 }],
  ["#stays", "", {}],
];
for (const [href, target, keys] of links) {
  const a = document.createElement("a");
  a.href = href;
  a.target = target;
  document.body.append(a);
  a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...keys }));
}
setTimeout(() => report({ done: location.href }), 300);
)js"));
  std::vector<std::string> opened;
  for (;;) {
    auto report = next_page_report(program);
    ASSERT_TRUE(report);
    const json& value = *report;
    if (value.contains("opened")) opened.push_back(value["opened"]);
    if (value.contains("done")) {
      // The fragment shows that the plain click was followed inside the page, and the rest of the
      // address that no other link replaced it.
      EXPECT_EQ(value["done"], "corvantis-app://localhost/index.html#stays");
      break;
    }
  }
  // The comparison is exact, so an address too many fails as well as one that is absent or out of
  // order.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/blank", "http://127.0.0.1:9/ctrl",
                                              "mailto:someone@example.com", "tel:+100"}));
}

TEST_F(Window, StorageSurvivesARestart) {
  // Both runs use these same variables and so the same data folder. Each script run reports the
  // stored value before it writes, so the second run sees what the first one left.
  auto vars = env(R"js(
report({ before: localStorage.getItem("corvantis.test") });
localStorage.setItem("corvantis.test", "kept");
setTimeout(() => I.invoke("plugin:process|exit", { code: 0 }), 100);
)js");
  json seen[2];
  for (auto& before : seen) {
    Program program({}, vars);
    before = report(program, "before")["before"];
    // The first program has to be gone before the next round starts, or the second start would
    // hand over to it and show no page.
    EXPECT_EQ(program.wait(), 0);
  }
  // getItem gives null for a key that was never set, which arrives as JSON null.
  EXPECT_EQ(seen[0], nullptr);
  EXPECT_EQ(seen[1], "kept");
}

TEST_F(Window, WindowQueriesShowTheConfiguredWindow) {
  Program program({}, env(R"js(
(async () => {
  const names = ["title", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                 "is_maximized", "is_fullscreen", "is_minimized", "is_always_on_top", "is_visible", "is_enabled",
                 "get_all_windows", "scale_factor"];
  const r = {};
  for (const name of names) r[name] = await settle(I.invoke("plugin:window|" + name, { label: "main" }));
  r.webviews = await settle(I.invoke("plugin:webview|get_all_webviews"));
  r.other = await settle(I.invoke("plugin:window|title", { label: "second" }));
  report({ result: r });
})();
)js"));
  json r = report(program, "result")["result"];
  // In nlohmann's brace notation, a list of pairs that each begin with a string becomes an object
  // and other lists become arrays. So {"main"} is an array with one label.
  const std::pair<std::string, json> expected[] = {
      {"title", "Corvantis"},      {"is_decorated", true},   {"is_resizable", true},  {"is_maximizable", true},
      {"is_minimizable", true},    {"is_closable", true},    {"is_maximized", false}, {"is_fullscreen", false},
      {"is_minimized", false},     {"is_always_on_top", false}, {"is_visible", true}, {"is_enabled", true},
      {"get_all_windows", {"main"}}, {"scale_factor", 1.0},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(r[name], json({{"ok", value}})) << name;
  EXPECT_EQ(r["webviews"], json({{"ok", {{{"label", "main"}, {"windowLabel", "main"}}}}}));
  // Only the label "main" names a window; another label gets an error rather than the main
  // window's title.
  EXPECT_EQ(r["other"], json({{"error", "window not found"}}));
}

// The theme answer is the desktop's preference, the one the page shows too.
TEST_F(Window, ThemeFollowsTheDesktopAsThePageDoes) {
  // Each row sets at most one source of the preference: the GTK_THEME variable, the theme name or
  // the dark flag in the settings file. The first row sets none and expects light.
  struct Case {
    const char* gtk_theme;
    const char* settings_ini;
    const char* theme;
  } cases[] = {
      {"", "", "light"},
      {"Adwaita:dark", "", "dark"},
      {"", "gtk-theme-name=Adwaita-dark\n", "dark"},
      {"", "gtk-application-prefer-dark-theme=1\n", "dark"},
  };
  for (const auto& c : cases) {
    // Program removes variables with an empty value, so an empty GTK_THEME is unset rather than
    // blank, and the developer's session bus address does not reach the program.
    auto vars = env(R"js(
I.invoke("plugin:window|theme").then((theme) =>
  report({ theme, page: matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light" }));
)js",
                    {{"GTK_THEME", c.gtk_theme}, {"DBUS_SESSION_BUS_ADDRESS", ""}});
    // GTK 3 reads this file from the configuration folder when it starts, so it is written before
    // the program runs. Each round overwrites it, so no setting carries over from the row before.
    std::filesystem::create_directories(vars["XDG_CONFIG_HOME"] + "/gtk-3.0");
    std::ofstream(vars["XDG_CONFIG_HOME"] + "/gtk-3.0/settings.ini") << "[Settings]\n" << c.settings_ini;
    Program program({}, vars);
    json r = report(program, "theme");
    EXPECT_EQ(r["theme"], c.theme) << c.gtk_theme << " " << c.settings_ini;
    EXPECT_EQ(r["page"], c.theme) << c.gtk_theme << " " << c.settings_ini;
  }
}

// An X server of the test's own, for a test that moves the pointer: other
// tests' windows share the default display.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server is told below to write its display number to descriptor 3. The copy made here
    // does not carry the close-on-exec flag, so it stays open in the server.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The pid of -1 marks that no server runs, so the loop below reads nothing and the destructor
    // sends no signal.
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The number and its line feed come in two writes; the server ends if
    // the second finds the pipe closed.
    std::string number;
    // Reading ends at the line feed, or at the end of the pipe if the server dies first; the
    // latter works because our copy of the writing end is closed. With "7" read, the name becomes
    // ":7".
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) name_ = ":" + number;
    ::close(fds[0]);
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }  // empty when none could start

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Files dragged onto the window by a real drag source reach the page as our
// events with their paths, and the page stays where it is.
TEST_F(Window, DroppedFilesReachThePageAsEventsWithTheirPaths) {
  // Declared before the program, so the program ends first and its X server after it.
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  // One name contains a space, which tests both the quoting on the command line and the decoding
  // of the dropped paths.
  std::vector<std::string> files = {dir.path() + "/one.yaml", dir.path() + "/two words.txt"};
  for (const auto& f : files) std::ofstream(f) << "x";
  Program program({}, env(R"js(
const seen = [];
const positions = {};
const names = ["window://drag-enter", "window://drag-over", "window://drag-drop", "window://drag-leave"];
Promise.all(names.map((name) => I.listen(name, (e) => {
  positions[e.event.slice(14)] = e.payload && e.payload.position;
  if (e.event === "window://drag-over") return;
  seen.push({ event: e.event, paths: e.payload && e.payload.paths, hasPosition: !!(e.payload && e.payload.position) });
  if (e.event === "window://drag-drop") report({ seen, positions, href: location.href });
}))).then(async () => report({ at: await I.invoke("plugin:window|inner_position") }));
)js",
                          {{"DISPLAY", display.name()}}));
  json at = report(program, "at")["at"];
  ASSERT_TRUE(at.is_object()) << at;
  // The drag source takes screen coordinates, so the view's own position is added to reach the
  // point 500, 300 inside it.
  std::string command = "DISPLAY=" + display.name() + " '" + CORVANTIS_DRAG_SOURCE + "' " + std::to_string(at["x"].get<int>() + 500) +
                        " " + std::to_string(at["y"].get<int>() + 300);
  for (const auto& f : files) command += " '" + f + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  json r = report(program, "seen");
  json paths = files;
  // Exactly these two events in this order: a drag-leave before the drop would show up as a third
  // entry.
  EXPECT_EQ(r["seen"], json::array({{{"event", "window://drag-enter"}, {"paths", paths}, {"hasPosition", true}},
                                    {{"event", "window://drag-drop"}, {"paths", paths}, {"hasPosition", true}}}));
  EXPECT_EQ(r["href"], "corvantis-app://localhost/index.html");
  // Each event is where the pointer is: it enters the view from the source
  // at the bottom right and drops where it last moved.
  json positions = r["positions"];
  // The pointer comes from beyond the target point, so where it enters must lie to the right of
  // 500 and below 300.
  EXPECT_GT(positions["enter"]["x"].get<int>(), 500) << positions;
  EXPECT_GT(positions["enter"]["y"].get<int>(), 300) << positions;
  // The last position seen while moving must be the one dropped at.
  EXPECT_EQ(positions["over"], positions["drop"]);
  EXPECT_EQ(positions["drop"]["y"], 300) << positions;
}

TEST_F(Window, WindowCannotShrinkBelowItsMinimum) {
  // The program is asked for 800x600, below the minimum both ways. The page waits 500 ms before it
  // reads the size, so the display has time to answer the request.
  Program program({}, env(R"js(
setTimeout(async () => report({ size: await I.invoke("plugin:window|inner_size") }), 500);
)js",
                          {{"CORVANTIS_TEST_RESIZE", "800x600"}}));
  // Width and height are each held at their own minimum.
  EXPECT_EQ(report(program, "size")["size"], json({{"width", 1024}, {"height", 720}}));
}

}  // namespace
}  // namespace corvantis::test
