// The loopback sign-in against a stand-in browser that the test starts once
// the opener has been handed the URL: the callback URL and request-line rules,
// idle, wrong and split requests before the real one, both loopback addresses
// of "localhost", busy ports, the deadline and the failures before the wait;
// and a real browser sent back by a provider's redirect.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "oauth2_loopback/detail.h"
#include "support/browser.h"
#include "support/chromium.h"
#include "support/http_server.h"

namespace corvantis::oauth2_loopback {
namespace {

using test::PortHolder;
using test::Visit;

constexpr std::chrono::seconds kGuard(30);  // against hangs only

// Compared byte for byte with what a visitor receives, so a change in the order or the spelling of
// a header field breaks the tests.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
const std::string kPage =
    "<!doctype html><meta charset=utf-8><title>Corvantis</title><body style=\"font-family:system-ui;padding:40px\">"
    "<h1>You can close this tab</h1><p>Corvantis received the sign-in and is fetching the token.</p></body>";
// Takes the length from kPage and appends it, so it must stay below it: constants of one source
// file are initialised in the order they are written.
const std::string kSignedIn = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              std::to_string(kPage.size()) +
                              "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + kPage;
// Without a "state": any callback on the path finishes the sign-in.
const std::string kAuthUrl = "https://id.example/authorize?client_id=c";

// Folds success and failure into one string, so a test can compare either with a single
// expectation.
std::string outcome(const Result<QueryParameters>& result) { return result ? to_json_text(*result) : result.error(); }

// One sign-in with an opener that reports the URL it is given (or fails).
class SignIn {
 public:
  // Starts the sign-in at once and returns; the two promises carry the events back. Both callbacks
  // hold a pointer to this object, so it must stay in place and outlive them. Each promise can be
  // set once, so a second call of the opener or of the completion would throw.
  SignIn(std::string callback_url, std::optional<std::uint64_t> timeout_ms = std::nullopt,
         std::string authorization_url = kAuthUrl, std::optional<std::string> open_failure = std::nullopt) {
    authorize(
        std::move(authorization_url), std::move(callback_url), timeout_ms,
        [this, open_failure](const std::string& url) -> Result<void> {
          // Set before the failure is returned, so a browser that could not be opened still counts
          // as one that was asked for.
          opened_.set_value(url);
          if (open_failure) return fail(*open_failure);
          return {};
        },
        [this](Result<QueryParameters> result) { done_.set_value(std::move(result)); });
  }
  // The URL the browser was asked to open, or "(not opened)".
  std::string opened() {
    // A promise gives out its future once. A test may therefore call either opened() or
    // was_opened() on an object, and just one time; a second call throws.
    auto future = opened_.get_future();
    return future.wait_for(kGuard) == std::future_status::ready ? future.get() : "(not opened)";
  }
  // Looks without waiting, so a "no" is final only after result() has returned. Tests ask in that
  // order.
  bool was_opened() {
    auto future = opened_.get_future();
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Can be called once, for the same reason as opened(). The guard turns a call that never ends
  // into a readable mismatch.
  std::string result() {
    auto future = done_.get_future();
    return future.wait_for(kGuard) == std::future_status::ready ? outcome(future.get()) : "(no result)";
  }

 private:
  std::promise<std::string> opened_;
  std::promise<Result<QueryParameters>> done_;
};

// Accepted URLs are shown as host, port and path, separated by blanks; the others must give the
// one refusal text.
TEST(ParseLoopback, CallbackUrls) {
  const std::string refused =
      "The callback URL must be a loopback address with a port, e.g. http://127.0.0.1:8765/callback.";
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:8765/callback", "localhost 8765 /callback"},
      {"http://[::1]:8765/cb", "::1 8765 /cb"},
      {"http://LOCALHOST:8765/cb", "localhost 8765 /cb"},
      {"http://::1:8765/cb", "::1 8765 /cb"},
      {"http://127.0.0.1:8765", "127.0.0.1 8765 /"},
      {"http://127.0.0.1:8765/callback?x=1#top", "127.0.0.1 8765 /callback"},
      {"http://127.0.0.1:8765/Call%62ack#x?y", "127.0.0.1 8765 /Call%62ack"},
      {"http://127.0.0.1:008765/", "127.0.0.1 8765 /"},
      {"http://127.0.0.1:65535/", "127.0.0.1 65535 /"},
      {"https://127.0.0.1:8765/callback", refused},
      {"HTTP://127.0.0.1:8765/callback", refused},
      {"http://127.0.0.1/callback", refused},
      {"http://127.0.0.1:/callback", refused},
      {"http://127.0.0.1:0/callback", refused},
      {"http://127.0.0.1:65536/callback", refused},
      {"http://127.0.0.1:+80/callback", refused},
      {"http://127.0.0.1:8765?x=1", refused},
      {"http://192.168.1.5:8765/callback", refused},
      {"http://127.0.0.2:8765/cb", refused},
      {"http://[LOCALHOST]:8765/cb", refused},
      {"http://[::1]/cb", refused},
      {"http://user@127.0.0.1:8765/cb", refused},
  };
  for (const auto& [url, expected] : cases) {
    auto parsed = detail::parse_loopback(url);
    EXPECT_EQ(parsed ? parsed->host + " " + std::to_string(parsed->port) + " " + parsed->path : parsed.error(), expected)
        << url;
  }
}

// A target is read from the first line alone. The output lists the query's names in sorted order,
// each of them once.
TEST(ParseRequestTarget, RequestLines) {
  // For a repeated name the last value wins: code=a%20b, then code=c, gives c. A plus is a blank
  // and %2B a plus, so %2B+%2b becomes "+ +". A broken escape such as %zz stays as text, and a
  // byte that is no UTF-8 becomes U+FFFD. A pair splits at its first equals sign, so a==b means a
  // is "=b". Any run of white space separates the words, even the ideographic space U+3000, and
  // the HTTP version may be absent. The method must be GET in capitals.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /callback?code=a%20b&state=x+y&code=c HTTP/1.1", R"(/callback {"code":"c","state":"x y"})"},
      {"GET /callback?flag&&a=1%zz&b=%41%C3%A9&c=%FF HTTP/1.1",
       "/callback {\"a\":\"1%zz\",\"b\":\"A\xc3\xa9\",\"c\":\"\xef\xbf\xbd\",\"flag\":\"\"}"},
      {"GET /cb?x=%2B+%2b&=v&a==b HTTP/1.1\r\nHost: y\r\n\r\n", R"(/cb {"":"v","a":"=b","x":"+ +"})"},
      {"GET \t /cb?a=1   HTTP/1.1\n", R"(/cb {"a":"1"})"},
      {"GET\xe3\x80\x80/cb", "/cb {}"},
      {"POST /callback HTTP/1.1", "nothing"},
      {"get /callback HTTP/1.1", "nothing"},
      {"GET", "nothing"},
      {"", "nothing"},
      {"\r\nGET /cb HTTP/1.1", "nothing"},
  };
  for (const auto& [request, expected] : cases) {
    auto target = detail::parse_request_target(request);
    EXPECT_EQ(target ? target->path + " " + to_json_text(target->query) : "nothing", expected) << request;
  }
}

// A complete request head without any Sec-Fetch fields. The tests expect it to be accepted, so a
// browser that does not send those fields can finish a sign-in.
std::string real_callback(std::string_view path, std::string_view query) {
  return "GET " + std::string(path) + "?" + std::string(query) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// One sign-in gets twelve visits, and the first eleven must neither end it nor stop the last from
// being answered.
TEST(SignIn, TheCallbackIsFoundBehindIdleWrongAndSplitRequests) {
  std::uint16_t port = test::free_port();
  const std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  SignIn sign_in(callback);
  // Waiting for the opener first matters: the URL is handed out once the port is being listened
  // on, so the visits below find somebody there.
  ASSERT_EQ(sign_in.opened(), kAuthUrl);
  // The path is compared exactly: another case, a closing slash or an escaped letter misses. Next
  // come requests on the right path that the browser marks as something other than a page
  // navigation. The long one begins with 25 characters, up to and including "pad=", and is filled
  // with x to 16384 bytes, without an end of line. The last is a good callback in four pieces, the
  // first cut in the middle of the path.
  auto answers = test::visit("127.0.0.1", port,
                             {
                                 {{}, true},
                                 {{"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"}},
                                 {{"POST /callback?code=1 HTTP/1.1\r\n\r\n"}},
                                 {{"GET /Callback?code=1 HTTP/1.1\r\n\r\n"}},
                                 {{"GET /callback/?code=1 HTTP/1.1\r\n\r\n"}},
                                 {{"GET /call%62ack?code=1 HTTP/1.1\r\n\r\n"}},
                                 {{"GET /callback?code=1 HTTP/1.1\r\nSec-Fetch-Mode: no-cors\r\n\r\n"}},
                                 {{"GET /callback?code=1 HTTP/1.1\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n\r\n"}},
                                 {{"GET /callback?code=1 HTTP/1.1\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
                                   "Sec-Purpose: prefetch\r\n\r\n"}},
                                 // A head as long as what is read, its fields (the mode) not among it.
                                 {{"GET /callback?code=1&pad=" + std::string(16384 - 25, 'x')}},
                                 {{}},
                                 {{"GET /call", "back?code=a%20b&state=x+y&code=c HT", "TP/1.1\r\nHost: 127.0.0.1\r\n",
                                   "\r\n"}},
                             });
  // In the order of the visits. The first stays open without sending and gets nothing; the one
  // that sends nothing and does not stay open still gets a 404.
  const std::vector<std::string> expected = {"",        kNotFound, kNotFound, kNotFound, kNotFound,
                                             kNotFound, kNotFound, kNotFound, kNotFound, kNotFound, kNotFound,
                                             kSignedIn};
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(sign_in.result(), R"({"code":"c","state":"x y"})");

  // Right after, on the same port, with a time-out too far away to be a deadline.
  SignIn again(callback, UINT64_MAX);
  // That this opener is reached shows that the port was free again when the first result came in,
  // although the first object is still alive.
  ASSERT_EQ(again.opened(), kAuthUrl);
  EXPECT_EQ(test::visit("127.0.0.1", port, {{{real_callback("/callback", "error=access_denied")}}}),
            std::vector<std::string>{kSignedIn});
  // A refusal by the provider is a callback like any other: the call succeeds and leaves the error
  // among the parameters.
  EXPECT_EQ(again.result(), R"({"error":"access_denied"})");
  // Taking the port for a moment proves that the sign-in has let go of it.
  EXPECT_TRUE(PortHolder("127.0.0.1", port).holding());
}

// Eight connections are read at once: the first complete callback wins,
// whatever is still open in front of it. Past eight, the rest wait their turn.
TEST(SignIn, TheFirstCompleteCallbackWinsOverConnectionsStillBeingRead) {
  // With 6 idle visits the callback is the eighth connection and is read along with the others.
  // With 9 it is the eleventh, so at least three of the ten before it must give up their places
  // first.
  for (const int idle : {6, 9}) {
    std::uint16_t port = test::free_port();
    SignIn sign_in("http://127.0.0.1:" + std::to_string(port) + "/callback");
    ASSERT_EQ(sign_in.opened(), kAuthUrl);
    std::vector<Visit> visits(idle, Visit{{}, true});
    // A callback whose request line is not finished. It came earlier, but it must not win over the
    // complete one behind it.
    visits.push_back({{"GET /callback?code=first HT"}, true});
    visits.push_back({{real_callback("/callback", "code=second")}});
    // All stay without an answer except the last: once the sign-in is done, the open connections
    // are dropped.
    std::vector<std::string> expected(visits.size(), "");
    expected.back() = kSignedIn;
    EXPECT_EQ(test::visit("127.0.0.1", port, visits), expected) << idle;
    EXPECT_EQ(sign_in.result(), R"({"code":"second"})") << idle;
  }
}

// When the authorization URL carries a state, a callback must bring back the same one, and its
// Sec-Fetch fields, if there are any, must describe a page navigation. Each refused visit gets a
// 404 and the sign-in goes on waiting.
TEST(SignIn, ASentStateMustComeBackWithTheBrowsersNavigation) {
  std::uint16_t port = test::free_port();
  const std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/cb";
  // Decoded, the last of the two is "sté".
  const std::string authorization_url = "https://id.example/authorize?state=old&client_id=c&state=st%c3%a9#top";
  SignIn sign_in(callback, std::nullopt, authorization_url);
  // The opener gets the URL unchanged, with both states and the fragment.
  ASSERT_EQ(sign_in.opened(), authorization_url);
  auto get = [](std::string_view query, std::string_view fields = "") {
    return "GET /cb?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) + "\r\n";
  };
  // The last state counts here too: a good one followed by EVIL is refused, and EVIL followed by a
  // good one passes. Values are compared decoded, so %c3%a9 matches %C3%A9. Field names are
  // matched in any case and with or without a blank after the colon. If the mode is sent twice,
  // one bad value is enough for a refusal.
  const std::pair<std::string, std::string> visits[] = {
      {get("code=EVIL"), kNotFound},
      {get("code=EVIL&state=EVIL"), kNotFound},
      {get("code=EVIL&state="), kNotFound},
      {get("code=EVIL&state=st%C3%A9&state=EVIL"), kNotFound},
      {get("code=EVIL&state=st%C3%A9", "Sec-Fetch-Mode: no-cors\r\n"), kNotFound},
      {get("code=EVIL&state=st%C3%A9", "sec-fetch-mode:cors\r\n"), kNotFound},
      {get("code=EVIL&state=st%C3%A9", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Mode: no-cors\r\n"), kNotFound},
      {get("state=EVIL&code=ok&state=st%C3%A9", "Sec-Fetch-Mode:  navigate \r\nSec-Fetch-Dest: document\r\n"),
       kSignedIn},
  };
  // Splits the table into what is sent and what is expected, since all the visits go to the same
  // sign-in in one call.
  std::vector<Visit> sent;
  std::vector<std::string> expected;
  for (const auto& [request, answer] : visits) {
    sent.push_back({{request}});
    expected.push_back(answer);
  }
  EXPECT_EQ(test::visit("127.0.0.1", port, sent), expected);
  EXPECT_EQ(sign_in.result(), R"({"code":"ok","state":"sté"})");

  // A state of bytes that are not UTF-8 is compared as those bytes, though
  // the result shows each as U+FFFD.
  SignIn raw(callback, std::nullopt, "https://id.example/authorize?state=%FF%FE");
  ASSERT_EQ(raw.opened(), "https://id.example/authorize?state=%FF%FE");
  // Shown as text, all three states would be the same two U+FFFD. The first visit has the two
  // bytes swapped and the second sends the encoding of U+FFFD itself, so a comparison of the shown
  // text would let both through.
  EXPECT_EQ(test::visit("127.0.0.1", port,
                        {{{get("code=EVIL&state=%FE%FF")}},
                         {{get("code=EVIL&state=%EF%BF%BD%EF%BF%BD")}},
                         {{get("code=ok&state=%ff%fe")}}}),
            (std::vector<std::string>{kNotFound, kNotFound, kSignedIn}));
  EXPECT_EQ(raw.result(), "{\"code\":\"ok\",\"state\":\"\uFFFD\uFFFD\"}");
}

// A browser may resolve localhost to either address, so the sign-in must hold the port on both of
// them or not start.
TEST(SignIn, LocalhostHoldsBothLoopbackAddresses) {
  std::uint16_t port = test::free_port();
  // The temporary holder tests whether ::1 exists and frees the port again at the end of the
  // condition, before the sign-in needs it.
  if (!PortHolder("::1", port).holding()) GTEST_SKIP() << "no ::1 here";
  const std::string callback = "http://localhost:" + std::to_string(port) + "/cb";
  {
    SignIn sign_in(callback);
    ASSERT_EQ(sign_in.opened(), kAuthUrl);
    // Failing to take the port on either address shows that the sign-in has both.
    EXPECT_FALSE(PortHolder("127.0.0.1", port).holding());
    EXPECT_FALSE(PortHolder("::1", port).holding());
    // The callback over IPv6 comes behind an idle connection; the next block sends it over IPv4 to
    // a new sign-in on the same port.
    EXPECT_EQ(test::visit("::1", port, {{{}, true}, {{real_callback("/cb", "code=6")}}}),
              (std::vector<std::string>{"", kSignedIn}));
    EXPECT_EQ(sign_in.result(), R"({"code":"6"})");
  }
  {
    SignIn sign_in(callback);
    ASSERT_EQ(sign_in.opened(), kAuthUrl);
    EXPECT_EQ(test::visit("127.0.0.1", port, {{{real_callback("/cb", "code=4")}}}), std::vector<std::string>{kSignedIn});
    EXPECT_EQ(sign_in.result(), R"({"code":"4"})");
  }
  // Somebody else on ::1 could take the redirect there: no sign-in then.
  PortHolder other("::1", port);
  ASSERT_TRUE(other.holding());
  SignIn refused(callback);
  EXPECT_EQ(refused.result(), "Could not listen on " + callback +
                                  ": Address already in use. Is another sign-in or app using that port?");
  EXPECT_FALSE(refused.was_opened());
  // The IPv4 half must have been given back, or not kept at all, when the IPv6 half could not be
  // had.
  EXPECT_TRUE(PortHolder("127.0.0.1", port).holding());
}

// All cases share one port, so a case that kept it would disturb the next as well as fail its own
// check.
TEST(SignIn, FailuresEndTheCallAndFreeThePort) {
  std::uint16_t port = test::free_port();
  const std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/cb";
  struct Case {
    std::string authorization_url;
    std::string callback_url;
    std::optional<std::string> open_failure;
    std::string outcome;
    bool opened;
  };
  // The last column tells whether the opener was called. Bad URLs are refused before that, and the
  // scheme is compared as written, so HTTPS in capitals is refused. In the last case the opener
  // runs and fails, and its text becomes part of the outcome.
  const Case cases[] = {
      {"ftp://id.example/authorize", callback, std::nullopt, "The auth URL must start with http:// or https://.", false},
      {"HTTPS://id.example/authorize", callback, std::nullopt, "The auth URL must start with http:// or https://.", false},
      {kAuthUrl, "https://127.0.0.1:" + std::to_string(port) + "/cb", std::nullopt,
       "The callback URL must be a loopback address with a port, e.g. http://127.0.0.1:8765/callback.", false},
      {kAuthUrl, callback, "no browser here", "Could not open the browser: no browser here", true},
  };
  for (const auto& c : cases) {
    SignIn sign_in(c.callback_url, std::nullopt, c.authorization_url, c.open_failure);
    // The result has to come first: until it is in, was_opened() could say no merely because the
    // opener had not run yet.
    EXPECT_EQ(sign_in.result(), c.outcome) << c.authorization_url;
    EXPECT_EQ(sign_in.was_opened(), c.opened) << c.authorization_url;
    EXPECT_TRUE(PortHolder("127.0.0.1", port).holding()) << c.authorization_url;
  }
}

// The first sign-in both occupies the port for the second and then runs into its own time-out of
// 1000 ms.
TEST(SignIn, ABusyPortAndTheDeadline) {
  std::uint16_t port = test::free_port();
  const std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/cb";
  SignIn waiting(callback, 1000);
  // Makes sure that the first one has the port before the second tries to take it.
  ASSERT_EQ(waiting.opened(), kAuthUrl);
  SignIn second(callback);
  EXPECT_EQ(second.result(),
            "Could not listen on " + callback + ": Address already in use. Is another sign-in or app using that port?");
  // Whatever time-out was asked for, the text is the same.
  EXPECT_EQ(waiting.result(), "No sign-in arrived within 5 minutes.");
  // Running out of time must free the port just as a finished sign-in does.
  EXPECT_TRUE(PortHolder("127.0.0.1", port).holding());
}

// The browser resolves "localhost" itself, to both loopback addresses, and
// opens connections it may never use.
TEST(SignIn, ARealBrowserComesBackThroughTheProvidersRedirect) {
  // Counts as a failure and not as a skip, so a machine without the browser cannot pass this test
  // unnoticed.
  if (!test::Chromium::installed()) {
    ADD_FAILURE() << "chromium is not installed (scripts/packages.sh install)";
    return;
  }
  // One round for each way to write the host, with a new port each time.
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    const std::string callback = "http://" + host + ":" + std::to_string(test::free_port()) + "/callback";
    test::LoopbackHttpServer provider;
    // Plays the provider: it sends the browser straight back to the callback. In the query %20 is
    // a blank and %2B a plus, so the code must arrive as "a b+c".
    provider.on("/authorize", [callback](test::Exchange& ex) {
      ex.respond(302, "Found", {{"Location", callback + "?code=a%20b%2Bc&state=st%C3%A9"}}, "");
    });
    // Declared outside the opener, because the browser must go on running after the opener
    // returns. It is closed at the end of the round, once the result is in.
    std::unique_ptr<test::Chromium> browser;
    std::promise<Result<QueryParameters>> done;
    authorize(
        provider.url("/authorize?client_id=c"), callback, 60000,
        [&browser](const std::string& url) -> Result<void> {
          // The constructor starts the browser on the provider's page. A browser that does not
          // start ends the call through the opener's failure instead of leaving it to the
          // time-out.
          browser = std::make_unique<test::Chromium>(url);
          if (!browser->started()) return fail("chromium did not start");
          return {};
        },
        [&done](Result<QueryParameters> result) { done.set_value(std::move(result)); });
    // The call's own time-out bounds the wait.
    EXPECT_EQ(outcome(done.get_future().get()), R"({"code":"a b+c","state":"sté"})") << callback;
  }
}

// A page of another site, open in the browser while the user signs in, fires
// requests at the callback before the provider sends the browser back there.
TEST(SignIn, APageOfAnotherSiteNeitherFinishesNorSpoilsTheSignIn) {
  if (!test::Chromium::installed()) {
    ADD_FAILURE() << "chromium is not installed (scripts/packages.sh install)";
    return;
  }
  // An image and a no-cors fetch, which the browser marks as such, an image
  // whose address is longer than the head we read, a hidden frame, whose
  // navigation the browser marks as a frame's, and a prefetch the page asks
  // for by its speculation rules.
  for (const bool with_state : {true, false}) {
    const std::string callback = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/callback";
    test::LoopbackHttpServer provider, foreign;
    provider.on("/authorize", [callback](test::Exchange& ex) {
      // The state is sent back in both rounds, even if none was asked for, and so it appears in
      // the expected result both times.
      ex.respond(302, "Found", {{"Location", callback + "?code=real&state=st%C3%A9"}}, "");
    });
    const std::string authorization_url = provider.url(with_state ? "/authorize?state=st%c3%a9" : "/authorize");
    // Each shot is a promise that settles on success or error, and the page moves on to the
    // provider when all have settled, so the unwanted requests come before the real callback. The
    // 17000 filler characters push the request past the 16384 bytes that are read, so the fields
    // that mark it as an image's are not seen.
    const std::string page =
        "<!doctype html><body><script>const evil = '" + callback +
        "?code=EVIL&state=EVIL';"
        "const shots = [new Promise(r => { const i = new Image(); i.onload = i.onerror = r; i.src = evil; }),"
        "  fetch(evil, {mode: 'no-cors'}).then(() => {}, () => {}),"
        "  new Promise(r => { const i = new Image(); i.onload = i.onerror = r; i.src = evil + '&pad=' + 'x'.repeat(17000); })];"
        "shots.push(new Promise(r => { const f = document.createElement('iframe');"
        "  f.onload = r; f.src = evil; document.body.appendChild(f); }));"
        "const sr = document.createElement('script'); sr.type = 'speculationrules';"
        "sr.textContent = JSON.stringify({prefetch: [{source: 'list', urls: [evil + '&via=prefetch']}]});"
        "document.head.appendChild(sr);"
        // The browser fetches it when it likes: this leaves it the time to.
        "shots.push(new Promise(r => setTimeout(r, 1500)));"
        "Promise.all(shots).then(() => { location.href = '" + authorization_url + "'; });</script>";
    foreign.on("/page", [page](test::Exchange& ex) {
      ex.respond(200, "OK", {{"Content-Type", "text/html"}}, page);
    });
    std::unique_ptr<test::Chromium> browser;
    std::promise<Result<QueryParameters>> done;
    // The call is given the provider's URL, but the opener below ignores it and opens the other
    // site's page, which goes to the provider by itself when its shots are done.
    authorize(
        authorization_url, callback, 60000,
        [&](const std::string&) -> Result<void> {
          browser = std::make_unique<test::Chromium>(foreign.url("/page"));
          if (!browser->started()) return fail("chromium did not start");
          return {};
        },
        [&done](Result<QueryParameters> result) { done.set_value(std::move(result)); });
    // Getting the code "real" shows both things at once: no request of the page was taken for the
    // callback, and none kept the real one from being read.
    EXPECT_EQ(outcome(done.get_future().get()), R"({"code":"real","state":"sté"})") << authorization_url;
  }
}

}  // namespace
}  // namespace corvantis::oauth2_loopback
