/*
 * Runs the agent's server inside the test process on a loopback port and checks what pages get
 * over raw connections. The fixture gives each test its own agent, settings folder and event
 * record, and plays the user by calling the agent directly to approve, revoke or stop. Most
 * execution tests first bring the server into a known state, such as all permits taken or two
 * calls queued, and then act on it. They see that state through the permit counters in detail, so
 * they wait for a condition instead of sleeping for a guessed time.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <thread>

#include "agent.h"
#include "client.h"
#include "servers.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "http_exec/http_exec.h"
#include "web_agent/server.h"

namespace corvantis::web_agent {
namespace {

using testing::Client;
using testing::Reply;
using testing::request_text;

// Allowed without any setting, whereas kOther is allowed because SetUp adds it to the extra
// origins. Tests about leaving the list therefore use kOther as the site that is removed.
const std::string kOrigin(production_origin());
const std::string kOther = "https://other.example";

// Waits guard a broken run against hanging; the behaviour tested never waits on them.
constexpr auto kHangGuard = std::chrono::seconds(30);

// Calls check on the current thread, at least once and then every 5 ms, until it holds or 30
// seconds have passed. Returns false on timeout, so the caller has to assert the result.
template <class Check>
bool eventually(Check check) {
  auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A listening socket holding a port, as another program would; it never
// accepts, so a peer that connects hears nothing.
struct HeldPort {
  // With 0 the system picks a free port. Errors are swallowed: when another program already has
  // the wanted port, the object holds nothing, and the port is still taken, which is what the
  // caller needs.
  explicit HeldPort(std::uint16_t wanted = 0) {
    boost::system::error_code ec;
    acceptor.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) acceptor.bind({boost::asio::ip::address_v4::loopback(), wanted}, ec);
    // Listening is enough for the system to complete a peer's connection. The peer then waits for
    // an answer, which is a different failure from a refused port.
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  }
  // Must come before the acceptor, which is built on it and has to be destroyed first.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

std::string upper(std::string text) {
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class AgentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = detail::with_config({}, folder.file("web-agent.json"), std::make_unique<testing::RecordingNotifier>(record),
                               false);
    ASSERT_TRUE(agent->set_extra_origins({kOther}).ok());
    // Port 0 lets the system choose, so tests do not collide with a running agent; the real number
    // is then read from the status.
    detail::start_on(*agent, {0});
    auto status = agent->status();
    ASSERT_TRUE(status.port) << status.error.value_or("");
    port = *status.port;
    // The server compares the Host header with its own port, so requests have to be built from the
    // port just learned.
    host = "127.0.0.1:" + std::to_string(port);
    // Clears the events of the setup itself, so a test sees just what it caused.
    record->take();
  }
  // Also runs after tests that stopped the agent themselves; a repeated stop is allowed.
  void TearDown() override { agent->stop(); }

  std::string text(std::string_view method, std::string_view target, std::string_view body = {},
                   std::vector<std::string> extra = {}, const std::string& origin = kOrigin) {
    return request_text(method, target, host, origin, body, std::move(extra));
  }
  // One request on a connection of its own. A missing answer is recorded as a failure, and an
  // empty Reply with status 0 is returned so that the caller can go on.
  Reply call(std::string_view method, std::string_view target, std::string_view body = {},
             std::vector<std::string> extra = {}, const std::string& origin = kOrigin) {
    Client client(port);
    EXPECT_TRUE(client.send(text(method, target, body, std::move(extra), origin)));
    auto reply = client.read();
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(Reply{});
  }
  // Pairs `origin` the way a page does, the user approving in between.
  std::string pair(const std::string& origin = kOrigin) {
    // The three steps are request, approval and poll. The token comes with the first poll after
    // approval and is not handed out again, so it has to be kept from this answer. Calling pair
    // twice for one origin gives two tokens that both work.
    auto started = call("POST", "/v1/pair", {}, {}, origin).json();
    EXPECT_TRUE(agent->answer_pairing(started["pairingId"], true).ok());
    auto state = call("GET", "/v1/pair/" + std::string(started["pairingId"]), {}, {}, origin).json();
    EXPECT_EQ(state["status"], "approved");
    return state.value("token", "");
  }
  std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }
  std::string http_body(const std::string& url, const std::string& call_id = {}) {
    nlohmann::json body = {{"method", "GET"}, {"url", url}};
    // Left out when empty, since /v1/execute needs no call id while the stream route insists on
    // one.
    if (!call_id.empty()) body["callId"] = call_id;
    return body.dump();
  }
  // A stream that has begun: its head and first line have arrived.
  void open_stream(Client& client, const std::string& auth, const std::string& url, const std::string& call_id,
                   const std::string& origin = kOrigin) {
    // The first line proves that the call has its permit and that the upstream is sending. The
    // assertions return from this helper alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    client.send(text("POST", "/v1/execute-stream", http_body(url, call_id), {auth}, origin));
    ASSERT_TRUE(client.read_head());
    ASSERT_TRUE(client.next_line());
  }
  // Every permit held by an endless stream, each with its own call id.
  void hold_every_permit(test::LoopbackHttpServer& upstream, const std::string& auth, const std::string& prefix,
                         std::vector<std::unique_ptr<Client>>& running) {
    // The caller's vector keeps the connections open. Destroying a client closes its connection,
    // which ends the call and gives the permit back. With the prefix "held" the ids run from held0
    // to held15.
    for (std::size_t i = 0; i < detail::kPermits; ++i) {
      running.push_back(std::make_unique<Client>(port));
      ASSERT_NO_FATAL_FAILURE(
          open_stream(*running.back(), auth, upstream.url("/sse-forever"), prefix + std::to_string(i)));
    }
  }
  // The call has ended on the agent's side: its permit is back and its id is gone.
  void expect_call_ended(const std::string& call_id) {
    // Waits for all permits to be free, so it fits tests in which no other execution is still
    // running.
    ASSERT_TRUE(eventually([&] { return detail::permits(*agent).available() == detail::kPermits; }));
    // The key joins a fixed prefix, the origin and the page's call id, which keeps equal ids from
    // different sites apart. A false result means that no call is registered under it.
    EXPECT_FALSE(http_exec::cancel_call("agent|" + kOrigin + "|" + call_id));
  }

  // A site with executions at every stage loses its pairing by `remove`:
  // running and waiting ones end with the reason, another pairing's stream
  // goes on.
  void expect_removal_ends_executions(const std::string& site, const std::string& site_auth,
                                      const std::string& other, const std::string& other_auth,
                                      const std::function<void()>& remove) {
    // The 16 permits are used up as follows: one by the other pairing's stream, one by an execute,
    // 14 by streams of the site. One more execute and one more stream then queue, so the removal
    // meets running and waiting calls of both kinds.
    const std::string removed = "The request was stopped because this site was removed in Settings | Web app.";
    test::LoopbackHttpServer upstream;
    Client other_stream(port);
    ASSERT_NO_FATAL_FAILURE(open_stream(other_stream, other_auth, upstream.url("/sse-forever"), "other", other));
    Client running_execute(port);
    // The upstream holds back its head, so this call is still in progress when the pairing is
    // removed.
    running_execute.send(text("POST", "/v1/execute", http_body(upstream.url("/delay-head/20000")), {site_auth}, site));
    // Without this wait, the execute sent later could take the permit meant for this one, and the
    // roles of running and waiting would be swapped.
    ASSERT_TRUE(eventually([&] { return detail::permits(*agent).available() == detail::kPermits - 2; }));
    std::vector<std::unique_ptr<Client>> running;
    for (std::size_t i = 2; i < detail::kPermits; ++i) {
      running.push_back(std::make_unique<Client>(port));
      ASSERT_NO_FATAL_FAILURE(
          open_stream(*running.back(), site_auth, upstream.url("/sse-forever"), "run" + std::to_string(i), site));
    }
    Client waiting_execute(port);
    waiting_execute.send(text("POST", "/v1/execute", http_body(upstream.url("/status/200")), {site_auth}, site));
    running.push_back(std::make_unique<Client>(port));  // waits for a permit
    running.back()->send(text("POST", "/v1/execute-stream", http_body(upstream.url("/sse"), "late"), {site_auth}, site));
    // The head arrives although no permit is free. From then on the status can no longer change,
    // so a stream has to report its failure as a line.
    ASSERT_TRUE(running.back()->read_head());
    // Both must be in the queue before the removal, or the test would miss the waiting stage.
    ASSERT_TRUE(eventually([&] { return detail::permits(*agent).waiting() == 2; }));

    remove();
    // No head has been sent for these two, so they get an ordinary 502 with a JSON error, whether
    // they were running or waiting.
    for (auto* client : {&running_execute, &waiting_execute}) {
      auto reply = client->read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 502u);
      EXPECT_EQ(reply->json()["error"]["code"], "request_failed");
      EXPECT_EQ(reply->json()["error"]["message"], removed);
    }
    // A stream that wrongly survived would send chunks forever; the deadline turns that into a
    // failed assertion below.
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    for (auto& client : running) {
      std::optional<nlohmann::json> last;
      while (auto line = client->next_line()) {
        last = line;
        if (std::chrono::steady_clock::now() > until) break;
      }
      // Chunks sent before the removal may still come first, so the last line is what counts.
      ASSERT_TRUE(last && last->contains("error")) << (last ? last->dump() : "none");
      EXPECT_EQ((*last)["error"]["code"], "request_failed");
      EXPECT_EQ((*last)["error"]["message"], removed);
    }
    // The other pairing's stream must still deliver chunks and no error line.
    for (int i = 0; i < 3; ++i) {
      auto line = other_stream.next_line();
      ASSERT_TRUE(line && line->contains("chunk")) << (line ? line->dump() : "none");
    }
    EXPECT_EQ(detail::permits(*agent).waiting(), 0u);
  }

  // Declared ahead of the agent so that it is destroyed after it, and the settings file keeps its
  // folder while the agent exists.
  testing::Folder folder;
  // Shared with the notifier that the agent owns, so the test can read the events whatever the
  // agent does with the notifier.
  std::shared_ptr<testing::Record> record = std::make_shared<testing::Record>();
  std::shared_ptr<Agent> agent;
  std::uint16_t port = 0;
  std::string host;
};

TEST_F(AgentServer, RefusesForeignHostsAndOriginsWithoutCors) {
  const std::string p = std::to_string(port);
  // Host names match in either case, but the port must be present and written exactly: a digit or
  // a zero in front of it is refused. Origins are compared byte for byte, so a trailing slash or
  // upper case is enough to fail.
  struct Case {
    std::string host;
    std::string origin;
    const char* code;  // nullptr: served
  } cases[] = {
      {"LOCALHOST:" + p, kOrigin, nullptr},
      {"localhost:" + p, kOther, nullptr},
      {"127.0.0.1", kOrigin, "bad_host"},
      {"[::1]:" + p, kOrigin, "bad_host"},
      {"localhost:1" + p, kOrigin, "bad_host"},
      {"127.0.0.1:0" + p, kOrigin, "bad_host"},
      {"localhost.:" + p, kOrigin, "bad_host"},
      {"attacker.example:" + p, kOrigin, "bad_host"},  // a DNS-rebinding page
      {"", kOrigin, "bad_host"},
      {"evil.example", "https://evil.example", "bad_host"},  // the Host check comes first
      {host, "", "forbidden_origin"},
      {host, "null", "forbidden_origin"},
      {host, "https://evil.example", "forbidden_origin"},
      {host, kOrigin + "/", "forbidden_origin"},
      {host, "HTTPS://OTHER.EXAMPLE", "forbidden_origin"},
      {host, upper(kOrigin), "forbidden_origin"},
  };
  for (const auto& c : cases) {
    // Both methods are tried so that a pre-flight is held to the same checks as the request it
    // announces.
    for (const char* method : {"GET", "OPTIONS"}) {
      Client client(port);
      client.send(request_text(method, "/v1/hello", c.host, c.origin));
      auto reply = client.read();
      ASSERT_TRUE(reply) << c.host << " " << c.origin;
      if (!c.code) {
        EXPECT_EQ(reply->status, std::string(method) == "GET" ? 200u : 204u) << c.host;
        EXPECT_NE(reply->header("access-control-allow-origin"), nullptr);
        continue;
      }
      EXPECT_EQ(reply->status, 403u) << c.host << " " << c.origin;
      EXPECT_EQ(reply->json()["error"]["code"], c.code) << c.host << " " << c.origin;
      // Without this header the browser does not let the page read even the refusal.
      EXPECT_EQ(reply->header("access-control-allow-origin"), nullptr);
    }
  }
  // The empty origin leaves the header out altogether, and that is refused like a foreign one.
  EXPECT_EQ(call("GET", "/v1/hello", {}, {}, "").json()["error"]["message"], "This site may not use Corvantis Desktop.");
  Client client(port);
  client.send(request_text("GET", "/v1/hello", "evil.example", kOrigin));
  EXPECT_EQ(client.read()->json()["error"]["message"], "Requests to the Corvantis agent must use 127.0.0.1.");
  // Refused requests leave nothing behind.
  EXPECT_TRUE(agent->status().pending.empty());
}

TEST_F(AgentServer, PreflightAndRouteTable) {
  // A pre-flight is answered before routes are looked up, so even an unknown path gets 204.
  auto preflight = call("OPTIONS", "/no/such/route");
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(preflight.body, "");
  // The rest is compared in order, names and values; the Connection header is left aside.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : preflight.headers)
    if (h.first != "Connection") headers.push_back(h);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"cache-control", "no-store"},
                         {"vary", "Origin"},
                         {"access-control-allow-origin", kOrigin},
                         {"access-control-allow-methods", "GET, POST, DELETE"},
                         {"access-control-allow-headers", "authorization, content-type"},
                         {"access-control-max-age", "600"},
                         {"access-control-allow-private-network", "true"},
                     }));

  auto hello = call("GET", "/v1/hello?x=1");
  EXPECT_EQ(hello.status, 200u);
  // The query does not affect the route, and no token is needed: hello just reports whether the
  // request carried a valid one.
  EXPECT_EQ(hello.body,
            R"({"agent":"corvantis-desktop","features":["http","grpc","sse"],"paired":false,"protocol":1,"version":"1.0.1"})");
  EXPECT_EQ(hello.headers[0], (std::pair<std::string, std::string>{"content-type", "application/json"}));
  EXPECT_EQ(*hello.header("access-control-allow-origin"), kOrigin);

  // Paths match exactly, including case and trailing slash, and a known path with the wrong method
  // is answered 404 as well.
  for (auto [method, target] : std::initializer_list<std::pair<const char*, const char*>>{
           {"GET", "/v1/hello/"}, {"GET", "/V1/hello"}, {"POST", "/v1/hello"}, {"PUT", "/v1/pair"},
           {"HEAD", "/v1/hello"}, {"GET", "/v1/execute"}, {"POST", "/v1/pair/"}, {"DELETE", "/v1/pair/"},
           {"PATCH", "/v1/execute"}}) {
    // Kept alive: what follows an answer must be the next answer.
    const bool head = std::string(method) == "HEAD";
    Client client(port);
    // Both requests go out in one write. If the first answer were framed wrongly, for example with
    // a body after HEAD, the second read would not find a clean 200.
    client.send(text(method, target) + text("GET", "/v1/hello"));
    auto reply = client.read(head);
    ASSERT_TRUE(reply) << method << " " << target;
    EXPECT_EQ(reply->status, 404u) << method << " " << target;
    EXPECT_EQ(*reply->header("access-control-allow-origin"), kOrigin);
    auto next = client.read();
    ASSERT_TRUE(next) << method << " " << target;
    EXPECT_EQ(next->status, 200u) << method << " " << target;
    if (head) {
      // The length a GET would have had: the not_found JSON is 66 bytes. The header is sent, the
      // body is not.
      EXPECT_EQ(reply->header("Content-Length") ? *reply->header("Content-Length") : "", "66");
      continue;
    }
    EXPECT_EQ(reply->json()["error"]["code"], "not_found");
    EXPECT_EQ(reply->json()["error"]["message"], "Unknown agent endpoint.");
  }

  auto token = pair();
  // The scheme word is matched with its case, while extra spaces around the token are ignored.
  for (auto [authorization, paired] : std::initializer_list<std::pair<std::string, bool>>{
           {"", false},
           {"Authorization: bearer " + token, false},
           {"Authorization: Bearer", false},
           {"Authorization: Bearer   " + token + "   ", true},
           {"Authorization: Bearer " + token, true}}) {
    std::vector<std::string> extra;
    if (!authorization.empty()) extra.push_back(authorization);
    EXPECT_EQ(call("GET", "/v1/hello", {}, extra).json()["paired"], paired) << authorization;
  }
  // Another allowed origin cannot use the token.
  EXPECT_EQ(call("GET", "/v1/hello", {}, {bearer(token)}, kOther).json()["paired"], false);
}

TEST_F(AgentServer, PairsThroughTheLongPollAndUnpairs) {
  auto started = call("POST", "/v1/pair", "ignored body");
  ASSERT_EQ(started.status, 200u);
  auto json = started.json();
  EXPECT_EQ(json["expiresInMs"], 120000);
  const std::string id = json["pairingId"];
  const std::string code = json["code"];
  // The pairing event comes before the change event, and each appears once.
  EXPECT_EQ(record->take(), (std::vector<std::string>{"pairing " + kOrigin + " " + code, "changed"}));

  // While the request is pending the poll repeats the code and gives no token.
  EXPECT_EQ(call("GET", "/v1/pair/" + id).body, R"({"code":")" + code + R"(","status":"pending"})");
  // Just the exact parameter wait=1 makes a poll wait. These near misses are answered at once,
  // while the poll further down shows that it may stand among other parameters.
  for (const char* query : {"?wait=2", "?Wait=1", "?wait%3D1", "?wait=1x"})
    EXPECT_EQ(call("GET", "/v1/pair/" + id + query).json()["status"], "pending") << query;
  // The id after any number of prefixes; another origin's poll learns nothing.
  EXPECT_EQ(call("GET", "/v1/pair//v1/pair/" + id).json()["status"], "pending");
  EXPECT_EQ(call("GET", "/v1/pair/" + id, {}, {}, kOther).body, R"({"status":"expired"})");

  // A waiting poll is answered as soon as the user approves.
  auto poll = std::async(std::launch::async, [&] { return call("GET", "/v1/pair/" + id + "?a=b&wait=1&"); });
  // Holds once a 20 ms wait passes without an answer, which shows the poll is being kept open. A
  // poll answered too early would stay ready and fail here after the guard time.
  ASSERT_TRUE(eventually([&] { return poll.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; }));
  ASSERT_TRUE(agent->answer_pairing(id, true).ok());
  ASSERT_EQ(poll.wait_for(kHangGuard), std::future_status::ready);
  auto approved = poll.get().json();
  ASSERT_EQ(approved["status"], "approved");
  const std::string token = approved["token"];
  // The token was handed over by the waiting poll, and with that the request is used up.
  EXPECT_EQ(call("GET", "/v1/pair/" + id).body, R"({"status":"expired"})");

  EXPECT_EQ(call("GET", "/v1/hello", {}, {bearer(token)}).json()["paired"], true);
  // Unpairing reports ok whatever it is given, so the answer does not tell whether a token was
  // valid. The hello checks show the real effect: without a token or with a forged one the pairing
  // stays, with its own token it goes.
  EXPECT_EQ(call("DELETE", "/v1/pair").body, R"({"ok":true})");
  EXPECT_EQ(call("DELETE", "/v1/pair", {}, {bearer("forged")}).body, R"({"ok":true})");
  EXPECT_EQ(call("GET", "/v1/hello", {}, {bearer(token)}).json()["paired"], true);
  EXPECT_EQ(call("DELETE", "/v1/pair", {}, {bearer(token)}).body, R"({"ok":true})");
  EXPECT_EQ(call("GET", "/v1/hello", {}, {bearer(token)}).json()["paired"], false);

  // Three other sites waiting: a fourth is refused.
  for (const char* site : {"https://a.example", "https://b.example", "https://c.example"})
    ASSERT_TRUE(agent->request_pairing(site).ok());
  auto limited = call("POST", "/v1/pair");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.json()["error"]["code"], "pairing_limit");
  // This refusal carries the CORS header, so the page can read why it was turned down.
  EXPECT_EQ(*limited.header("access-control-allow-origin"), kOrigin);
}

TEST_F(AgentServer, ExecutionRoutesCheckTokenThenBodyThenRecord) {
  test::LoopbackHttpServer upstream;
  const std::string token = pair();
  const auto auth = bearer(token);

  // Without a token nothing else is looked at.
  for (const char* route : {"/v1/execute", "/v1/execute-stream", "/v1/execute-stream/cancel", "/v1/grpc/execute",
                            "/v1/grpc/inspect"}) {
    // The third variant sends a genuine token from the wrong origin. The malformed body must not
    // turn any of these into a 400.
    for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{bearer("forged")},
                       std::vector<std::string>{bearer(token)}}) {
      auto reply = call("POST", route, "{malformed", extra, kOther);
      EXPECT_EQ(reply.status, 401u) << route;
      EXPECT_EQ(reply.json()["error"]["message"],
                "This site is not allowed in Corvantis Desktop yet, or it was removed in Settings | Web app.");
    }
  }
  // The head says more than the limit: refused before the body is read.
  Client huge(port);
  // The limit is 73400320 bytes, which is 70 times 1048576, and this length is one more. No body
  // follows, so the answer can rest on the head alone.
  huge.send("POST /v1/execute HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + kOrigin + "\r\n" + auth +
            "\r\nContent-Length: 73400321\r\n\r\n");
  auto refused = huge.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413u);
  EXPECT_EQ(refused->json()["error"]["message"], "The request is larger than the 50 MB the agent accepts.");
  // The announced body was not read, so the connection cannot be used for another request.
  EXPECT_TRUE(huge.closed_by_server());
  // Exactly the limit is read and decoded, also when it comes chunked.
  std::string at_limit = R"({"callId":"none"})";
  // Spaces after a JSON value are allowed, so the padding brings the body to the limit without
  // changing its meaning.
  at_limit.resize(73400320, ' ');
  EXPECT_EQ(call("POST", "/v1/execute-stream/cancel", at_limit, {auth}).body, R"({"cancelled":false})");
  Client chunked(port);
  std::string head = "POST /v1/execute-stream/cancel HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + kOrigin + "\r\n" +
                     auth + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  // Chunk sizes are written in hex: 73400321 becomes 4600001. A chunked request announces no
  // length, so the limit has to be found while reading.
  std::snprintf(size, sizeof size, "%zx\r\n", at_limit.size() + 1);
  chunked.send(head + size + at_limit + " \r\n0\r\n\r\n");
  auto over = chunked.read();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413u);

  struct Case {
    const char* route;
    std::string body;
    unsigned status;
    std::string expected;  // the start of the message, or the whole body on 200
  } cases[] = {
      {"/v1/execute", "", 400, "Invalid request: "},
      {"/v1/execute", " \n ", 400, "Invalid request: "},
      {"/v1/execute", R"({"method":"GET"})", 400, "Invalid request: missing field `url`"},
      {"/v1/execute", http_body(upstream.url("/status/200")) + " x", 400, "Invalid request: trailing characters"},
      {"/v1/execute", http_body("ftp://127.0.0.1/"), 502, "Only http and https URLs can be sent, not ftp:"},
      {"/v1/execute-stream", R"({})", 400, "Invalid request: missing field `callId`"},
      {"/v1/execute-stream", R"({"callId":"a","callId":"b"})", 400, "Invalid request: duplicate field `callId`"},
      {"/v1/execute-stream", R"({"callId":"a","url":"x"})", 400, "Invalid request: missing field `method`"},
      {"/v1/execute-stream", R"(["a"])", 400, "Invalid request: invalid type: sequence, expected struct StreamSend"},
      {"/v1/execute-stream/cancel", R"([])", 400,
       "Invalid request: invalid length 0, expected struct StreamCancel with 1 element"},
      {"/v1/execute-stream/cancel", R"(["nothing"])", 200, R"({"cancelled":false})"},
      {"/v1/execute-stream/cancel", R"({"callId":"nothing","other":1})", 200, R"({"cancelled":false})"},
      {"/v1/grpc/execute", R"({"target":5})", 400, "Invalid request: invalid type: integer `5`"},
  };
  // A body that cannot be decoded gives 400 and a call that fails gives 502, as the ftp row shows.
  // The cancel route also takes its fields as an array, so ["nothing"] works there, while the
  // stream route refuses an array.
  for (const auto& c : cases) {
    auto reply = call("POST", c.route, c.body, {auth});
    EXPECT_EQ(reply.status, c.status) << c.route << " " << c.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.expected);
      continue;
    }
    std::string message = reply.json()["error"]["message"];
    EXPECT_EQ(message.substr(0, c.expected.size()), c.expected) << c.route << " " << c.body;
    EXPECT_EQ(reply.json()["error"]["code"], c.status == 400 ? "bad_request" : "request_failed");
  }

  auto done = call("POST", "/v1/execute", http_body(upstream.url("/status/201")), {auth});
  // The agent's own status is 200 because the call went through; the upstream's 201 is inside the
  // JSON.
  ASSERT_EQ(done.status, 200u);
  EXPECT_EQ(done.json()["statusCode"], 201);
  // Generic JSON all the way down: keys in ascending byte order.
  EXPECT_EQ(done.body.substr(0, 15), R"({"bodyBase64":")");
  EXPECT_NE(done.body.find(R"("timings":{"coarse":)"), std::string::npos);
  EXPECT_NE(done.body.find(R"("status":"201 Created","statusCode":201,)"), std::string::npos);
}

TEST_F(AgentServer, GrpcCallsAndInspections) {
  // The server offers reflection as v1alpha, so the execute call and the inspection both have to
  // manage with that version.
  test::GrpcTestServer grpc({test::Reflection::v1alpha});
  const auto auth = bearer(pair());
  nlohmann::json call_body = {{"target", grpc.target()}, {"plaintext", true},        {"useReflection", true},
                              {"serviceName", "test.shop.Shop"}, {"methodName", "Echo"}, {"bodyJson", R"({"name":"x"})"}};
  auto reply = call("POST", "/v1/grpc/execute", call_body.dump(), {auth});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.json()["status"], "OK");
  // Keys are in ascending order, and durationMs comes first in a gRPC result.
  EXPECT_EQ(reply.body.rfind(R"({"durationMs":)", 0), 0u);
  auto inspected = call("POST", "/v1/grpc/inspect", nlohmann::json{{"target", grpc.target()}, {"plaintext", true}}.dump(),
                        {auth});
  ASSERT_EQ(inspected.status, 200u) << inspected.body;
  EXPECT_NE(inspected.json()["serviceNames"].dump().find("test.shop.Shop"), std::string::npos);
  // Nothing listens on this port, so the connection is refused well within the timeout.
  auto unreachable = call("POST", "/v1/grpc/inspect",
                          nlohmann::json{{"target", "127.0.0.1:" + std::to_string(test::refused_port())},
                                         {"plaintext", true},
                                         {"timeoutMs", 2000}}
                              .dump(),
                          {auth});
  EXPECT_EQ(unreachable.status, 502u);
  EXPECT_EQ(unreachable.json()["error"]["code"], "request_failed");
  // Here the connection succeeds and no answer follows, so the 300 ms timeout is what ends the
  // call, with a message of its own.
  HeldPort silent;
  auto unanswered = call("POST", "/v1/grpc/inspect",
                         nlohmann::json{{"target", "127.0.0.1:" + std::to_string(silent.port())},
                                        {"plaintext", true},
                                        {"timeoutMs", 300}}
                             .dump(),
                         {auth});
  EXPECT_EQ(unanswered.status, 502u);
  EXPECT_EQ(unanswered.json()["error"]["code"], "request_failed");
  EXPECT_EQ(unanswered.json()["error"]["message"], "gRPC reflection timed out");
}

TEST_F(AgentServer, KeepAliveServesInTurnAndNeverParsesAnUnreadBody) {
  Client client(port);
  // The second request is already there while the first is served; the answers must still come one
  // by one on the same connection.
  client.send(text("GET", "/v1/hello") + text("GET", "/v1/hello"));
  EXPECT_EQ(client.read()->status, 200u);
  EXPECT_EQ(client.read()->status, 200u);
  // A body the route does not read may hide a request of its own.
  auto smuggled = text("DELETE", "/v1/pair");
  // The unread body is itself a complete DELETE request. Had the server kept the connection, it
  // would take those bytes for the next request, so it answers, announces the close and sends
  // nothing more.
  client.send(text("POST", "/v1/pair", smuggled));
  auto paired = client.read();
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->status, 200u);
  EXPECT_EQ(*paired->header("Connection"), "close");
  EXPECT_FALSE(client.read().has_value());
}

TEST_F(AgentServer, StreamsLinesAndCancelsOnlyItsOwnCall) {
  test::LoopbackHttpServer upstream;
  const auto auth = bearer(pair());
  const auto other_auth = bearer(pair(kOther));

  Client sse(port);
  sse.send(text("POST", "/v1/execute-stream", http_body(upstream.url("/sse"), "s1"), {auth}));
  auto head = sse.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->headers[0], (std::pair<std::string, std::string>{"content-type", "application/x-ndjson"}));
  EXPECT_EQ(*head->header("access-control-allow-origin"), kOrigin);
  std::string joined;
  // One chunk line is expected for each piece the upstream sends, before the done line.
  for (std::size_t i = 0; i < test::kSsePieces.size(); ++i) {
    auto line = sse.next_line();
    ASSERT_TRUE(line && line->contains("chunk")) << (line ? line->dump() : "none");
    EXPECT_EQ(line->begin().value().begin().key(), "atMs");
    joined += nlohmann::json::parse(R"(")" + std::string((*line)["chunk"]["bodyBase64"]) + R"(")").get<std::string>();
  }
  auto done = sse.next_line();
  ASSERT_TRUE(done && done->contains("done"));
  EXPECT_EQ((*done)["done"]["streamStopped"], false);
  EXPECT_FALSE(sse.next_line());

  // Not an event stream: one done line with the whole body.
  Client plain(port);
  plain.send(text("POST", "/v1/execute-stream", http_body(upstream.url("/bytes/10"), "s2"), {auth}));
  ASSERT_TRUE(plain.read_head());
  auto only = plain.next_line();
  ASSERT_TRUE(only && only->contains("done"));
  // The key is absent here, not false, so a reader can tell a whole body from a stream that ran to
  // its end.
  EXPECT_FALSE(only->at("done").contains("streamStopped"));
  EXPECT_FALSE(plain.next_line());

  Client refused(port);
  refused.send(text("POST", "/v1/execute-stream",
                    http_body("http://127.0.0.1:" + std::to_string(test::refused_port()) + "/", "s3"), {auth}));
  ASSERT_TRUE(refused.read_head());
  // The head has already been received, so the refused connection is reported as an error line and
  // not as a status.
  auto failure = refused.next_line();
  ASSERT_TRUE(failure && failure->contains("error"));
  EXPECT_EQ((*failure)["error"]["code"], "request_failed");
  EXPECT_EQ(std::string((*failure)["error"]["message"]).rfind("Could not connect: ", 0), 0u);

  // The same call id from two streams: leaving the older one cancels only it.
  Client older(port), newer(port);
  ASSERT_NO_FATAL_FAILURE(open_stream(older, auth, upstream.url("/sse-forever"), "same"));
  ASSERT_NO_FATAL_FAILURE(open_stream(newer, auth, upstream.url("/sse-forever"), "same"));
  // Leaving ends a call by its connection. Cancelling by call id at this point could hit the newer
  // stream, which now goes by the same id.
  older.close();
  for (int i = 0; i < 5; ++i) {
    auto line = newer.next_line();
    ASSERT_TRUE(line && line->contains("chunk")) << (line ? line->dump() : "none");
  }
  // Another site cannot reach the call; its own site can.
  EXPECT_EQ(call("POST", "/v1/execute-stream/cancel", R"({"callId":"same"})", {other_auth}, kOther).body,
            R"({"cancelled":false})");
  EXPECT_EQ(call("POST", "/v1/execute-stream/cancel", R"({"callId":"same"})", {auth}).body, R"({"cancelled":true})");
  // Cancelling is an orderly end: the last line is done with streamStopped true, whereas a removed
  // pairing ends in an error line.
  std::optional<nlohmann::json> last;
  while (auto line = newer.next_line()) last = line;
  ASSERT_TRUE(last && last->contains("done")) << (last ? last->dump() : "none");
  EXPECT_EQ((*last)["done"]["streamStopped"], true);
  // The id is gone once the call has ended, so a second cancel finds nothing.
  EXPECT_EQ(call("POST", "/v1/execute-stream/cancel", R"(["same"])", {auth}).body, R"({"cancelled":false})");
  EXPECT_TRUE(eventually([&] { return detail::permits(*agent).available() == detail::kPermits; }));
}

// The connection stays open while the client stops reading, so no close tells the agent that the
// reader is lost.
TEST_F(AgentServer, AStalledReaderHasItsCallCancelled) {
  test::LoopbackHttpServer upstream;
  const auto auth = bearer(pair());
  Client stalled(port);
  // Far more than socket buffers and the line queue together can hold.
  stalled.send(text("POST", "/v1/execute-stream", http_body(upstream.url("/sse-bytes/1073741824"), "big"), {auth}));
  ASSERT_TRUE(stalled.read_head());
  // Nothing more is read: the agent gives up on the reader and frees the permit.
  expect_call_ended("big");
}

TEST_F(AgentServer, ABrowserThatLeavesCancelsItsCall) {
  test::LoopbackHttpServer upstream;
  const auto auth = bearer(pair());
  {
    // The client is destroyed at the end of this block, which closes its socket in the middle of
    // an endless stream.
    Client leaving(port);
    ASSERT_NO_FATAL_FAILURE(open_stream(leaving, auth, upstream.url("/sse-forever"), "gone"));
  }
  expect_call_ended("gone");
}

TEST_F(AgentServer, ExecutionsShareSixteenPermitsAndInspectionsTakeNone) {
  test::LoopbackHttpServer upstream;
  const auto auth = bearer(pair());
  std::vector<std::unique_ptr<Client>> running;
  ASSERT_NO_FATAL_FAILURE(hold_every_permit(upstream, auth, "held", running));
  Client waiting(port);
  // All 16 permits are taken, so this request is accepted but has to queue.
  waiting.send(text("POST", "/v1/execute", http_body(upstream.url("/status/202")), {auth}));
  // Neither an inspection nor a cancellation waits for a permit.
  auto inspected = call("POST", "/v1/grpc/inspect",
                        nlohmann::json{{"target", "127.0.0.1:" + std::to_string(test::refused_port())},
                                       {"plaintext", true},
                                       {"timeoutMs", 5000}}
                            .dump(),
                        {auth});
  // The 502 comes from the refused port. What matters is that the inspection was answered at all
  // while no permit was free.
  EXPECT_EQ(inspected.status, 502u);
  // Counts the requests that reached the upstream. Zero before the cancel and one after it shows
  // that the call waited in the agent and was then sent once.
  auto sent_upstream = [&] {
    auto requests = upstream.requests();
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path() == "/status/202"; });
  };
  EXPECT_EQ(sent_upstream(), 0);
  // Ending one held stream gives back a single permit, enough to let the waiting request run.
  EXPECT_EQ(call("POST", "/v1/execute-stream/cancel", R"({"callId":"held0"})", {auth}).body, R"({"cancelled":true})");
  auto done = waiting.read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->json()["statusCode"], 202);
  EXPECT_EQ(sent_upstream(), 1);
  // Closing the remaining clients ends their endless streams, and each of them returns its permit.
  running.clear();
  EXPECT_TRUE(eventually([&] { return detail::permits(*agent).available() == detail::kPermits; }));
}

TEST_F(AgentServer, TurningOffAnswersWaitersAndClosesConnections) {
  test::LoopbackHttpServer upstream;
  const auto auth = bearer(pair());
  std::vector<std::unique_ptr<Client>> running;
  ASSERT_NO_FATAL_FAILURE(hold_every_permit(upstream, auth, "run", running));
  EXPECT_EQ(detail::permits(*agent).available(), 0u);
  // A 17th execution and a 17th stream wait; an inspection would not.
  Client waiting_execute(port);
  waiting_execute.send(text("POST", "/v1/execute", http_body(upstream.url("/status/200")), {auth}));
  Client waiting_stream(port);
  waiting_stream.send(text("POST", "/v1/execute-stream", http_body(upstream.url("/sse"), "late"), {auth}));
  // The stream has its head before it has a permit, so being turned off must reach it as a line.
  ASSERT_TRUE(waiting_stream.read_head());
  auto pending = agent->request_pairing(kOther);
  Client poll(port);
  // Sent as kOther because the request belongs to that origin; from another one the answer would
  // be expired at once and nothing would wait.
  poll.send(text("GET", "/v1/pair/" + pending->id + "?wait=1", {}, {}, kOther));
  Client idle(port);
  idle.send(text("GET", "/v1/hello"));
  // Reading the answer leaves an idle kept-alive connection, which the stop has to close as well.
  ASSERT_TRUE(idle.read());
  // Turned off only once both executions wait for a permit and the poll waits.
  ASSERT_TRUE(eventually([&] { return detail::permits(*agent).waiting() == 2 && detail::pairing_signal(*agent).waiting() == 1; }));

  // From here each kind of open connection must end in its own way: queued calls with a reason,
  // the poll as expired, the idle connection by a close.
  agent->stop();
  auto refused = waiting_execute.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502u);
  EXPECT_EQ(refused->json()["error"]["code"], "request_failed");
  EXPECT_EQ(refused->json()["error"]["message"], "The browser agent was turned off before the request could run.");
  auto line = waiting_stream.next_line();
  ASSERT_TRUE(line && line->contains("error")) << (line ? line->dump() : "none");
  EXPECT_EQ((*line)["error"]["message"], "The browser agent was turned off before the request could run.");
  EXPECT_FALSE(waiting_stream.next_line());
  auto expired = poll.read();
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->body, R"({"status":"expired"})");
  EXPECT_TRUE(idle.closed_by_server());
  // Each loop ends when the server ends the stream, so getting past it shows that the endless
  // streams were cut off.
  for (auto& client : running) {
    std::optional<nlohmann::json> last;
    while (auto next = client->next_line()) last = next;
  }
  EXPECT_TRUE(eventually([&] { return detail::permits(*agent).available() == detail::kPermits; }));
  EXPECT_FALSE(Client(port).connected());
}

TEST_F(AgentServer, RevokingASiteEndsItsExecutionsAndKeepsItsPairingRequest) {
  const auto site_auth = bearer(pair());
  const auto other_auth = bearer(pair(kOther));
  // A new request from a site that is already paired. Revoking the pairing must not take this
  // request along.
  auto pending = agent->request_pairing(kOrigin);
  ASSERT_NO_FATAL_FAILURE(
      expect_removal_ends_executions(kOrigin, site_auth, kOther, other_auth, [&] { agent->revoke_origin(kOrigin); }));
  auto status = agent->status();
  ASSERT_EQ(status.pending.size(), 1u);
  EXPECT_EQ(status.pending[0].id, pending->id);
}

// Both pairings belong to the same origin, so executions have to be tied to their token; going by
// origin would stop the second pairing's stream too.
TEST_F(AgentServer, UnpairingEndsTheExecutionsOfThatTokenOnly) {
  const auto site_auth = bearer(pair());
  const auto other_auth = bearer(pair());
  ASSERT_NO_FATAL_FAILURE(expect_removal_ends_executions(kOrigin, site_auth, kOrigin, other_auth, [&] {
    EXPECT_EQ(call("DELETE", "/v1/pair", {}, {site_auth}).status, 200u);
  }));
}

TEST_F(AgentServer, AnOriginLeavingTheListEndsItsExecutions) {
  // The removed site is kOther, since emptying the extra origins leaves kOrigin allowed.
  const auto site_auth = bearer(pair(kOther));
  const auto other_auth = bearer(pair());
  ASSERT_NO_FATAL_FAILURE(expect_removal_ends_executions(kOther, site_auth, kOrigin, other_auth, [&] {
    ASSERT_TRUE(agent->set_extra_origins({}).ok());
  }));
}

TEST_F(AgentServer, ServesAThousandIdleConnectionsAtOnce) {
  // These connections send nothing at first. Another client must be served beside them, and the
  // first, middle and last of them must still work afterwards.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  EXPECT_EQ(call("GET", "/v1/hello").status, 200u);
  for (int i : {0, 499, 999}) {
    idle[i]->send(text("GET", "/v1/hello"));
    auto reply = idle[i]->read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200u);
  }
}

TEST_F(AgentServer, StartsOnTheFirstFreePortOnce) {
  // Each start or stop is reported once; a start while listening is not.
  detail::start_on(*agent, {0});
  EXPECT_TRUE(record->take().empty());
  agent->stop();
  EXPECT_EQ(record->take(), std::vector<std::string>{"changed"});
  EXPECT_FALSE(Client(port).connected());
  // Stopping an agent that is already stopped is still reported, unlike a start while it listens.
  agent->stop();
  EXPECT_EQ(record->take(), std::vector<std::string>{"changed"});

  HeldPort first, second;
  std::uint16_t free_port;
  {
    // Finds a free port number by holding it briefly; the end of the block releases it, so the
    // agent can take it.
    HeldPort probe;
    free_port = probe.port();
  }
  // The ports are tried in order and the first free one wins. The two failed attempts cause no
  // events of their own.
  detail::start_on(*agent, {first.port(), second.port(), free_port});
  EXPECT_EQ(agent->status().port, free_port);
  EXPECT_EQ(record->take(), std::vector<std::string>{"changed"});
  agent->stop();
  record->take();

  detail::start_on(*agent, {first.port(), second.port()});
  auto status = agent->status();
  EXPECT_FALSE(status.port);
  // The message names the first and the last port of the list, and the address and reason of the
  // last attempt.
  const std::string expected = "Could not listen on any of the ports " + std::to_string(first.port()) + "\u2013" +
                               std::to_string(second.port()) + " (127.0.0.1:" + std::to_string(second.port()) +
                               ": Address already in use). Close the program that uses them and restart Corvantis.";
  EXPECT_EQ(status.error.value_or(""), expected);
  EXPECT_EQ(record->take(), std::vector<std::string>{"changed"});
  agent->stop();
  // Stopping does not clear the error of the failed start; the next successful start does, as
  // checked after the threads.
  EXPECT_EQ(agent->status().error.value_or(""), expected);

  // Overlapping starts leave one listener, reported once.
  record->take();
  // Whichever thread comes second finds the agent listening and does nothing, so a single event is
  // expected in either order.
  std::thread a([&] { detail::start_on(*agent, {0}); });
  std::thread b([&] { detail::start_on(*agent, {0}); });
  a.join();
  b.join();
  EXPECT_EQ(record->take(), std::vector<std::string>{"changed"});
  EXPECT_FALSE(agent->status().error);

  // The server closes first, so its side of the connection waits in TIME_WAIT;
  // the port is still ours to listen on again.
  auto port_before = *agent->status().port;
  Client closing(port_before);
  // Asking for the close makes the server end the connection first, which puts the TIME_WAIT state
  // on its side.
  closing.send(request_text("GET", "/v1/hello", "127.0.0.1:" + std::to_string(port_before), kOrigin, {},
                            {"Connection: close"}));
  ASSERT_TRUE(closing.read());
  EXPECT_TRUE(closing.closed_by_server());
  agent->stop();
  detail::start_on(*agent, {port_before});
  EXPECT_EQ(agent->status().port, port_before);

  // Without narrowed ports, the fixed five; held here, or by whoever holds
  // them already, they all fail.
  agent->stop();
  std::vector<std::unique_ptr<HeldPort>> fixed;
  // Holds ports 47811 to 47815. One that is already in use cannot be bound here and is still
  // unavailable to the agent, so the outcome is the same.
  for (std::uint16_t p = 47811; p <= 47815; ++p) fixed.push_back(std::make_unique<HeldPort>(p));
  agent->start();
  EXPECT_FALSE(agent->status().port);
  EXPECT_EQ(agent->status().error.value_or(""),
            "Could not listen on any of the ports 47811\u201347815 (127.0.0.1:47815: Address already in use). "
            "Close the program that uses them and restart Corvantis.");
}

}  // namespace
}  // namespace corvantis::web_agent
