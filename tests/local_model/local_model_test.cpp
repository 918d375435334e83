// The local model client against a model peer on loopback: the base URL rule,
// the exact request bodies of each attempt, the answers and failures it reads,
// the answer cap, and that no proxy from the environment ever sees a request.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "local_model/detail.h"
#include "support/http2_peer.h"
#include "support/model_peer.h"
#include "support/ports.h"

namespace corvantis::local_model {
namespace {

using test::ModelPeer;
using test::ModelReply;

// Shared by the tests below. The time-out check in TransportFailures is the one place that builds
// settings of its own.
const detail::ClientSettings kSettings;
// The documented bound of an answer's body.
constexpr std::size_t kCap = 262144;

// Each case folds into one string, the models endpoint if the base is accepted and the failure
// text if not, so a single column states either outcome. The host is judged after URL parsing, not
// as it was typed.
TEST(LocalBaseUrl, OnlyThisComputerAndTheSerialisedFormIsUsed) {
  struct Case {
    std::string input;
    std::string models;  // the models endpoint, or the failure
  };
  const std::string off = "Local models must run on this computer (localhost or 127.0.0.1).";
  const std::string scheme = "The local model URL must start with http:// or https://";
  const Case cases[] = {
      {"  http://127.0.0.1:8000/api//  ", "http://127.0.0.1:8000/api/models"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000/models"},
      {"HTTP://LOCALHOST:8000", "http://localhost:8000/models"},
      {"http://127.5.6.7:8000", "http://127.5.6.7:8000/models"},
      {"http://[::1]:8000", "http://[::1]:8000/models"},
      {"https://localhost:443/v1", "https://localhost/v1/models"},
      // Spelled oddly, but the URL rules make it the loopback address, and that is what is asked.
      {"http://0x7f.1:8000", "http://127.0.0.1:8000/models"},
      {"http://192.168.1.10:8000", off},
      {"http://[::ffff:127.0.0.1]:8000", off},
      {"http://localhost.:8000", off},
      {"http://127.0.0.1.example.com/", off},
      {"http://user@10.0.0.1:8000", off},
      {"ftp://localhost", scheme},
      {"localhost:8000", scheme},
      {"http://", "Invalid local model URL: empty host"},
      {"", "Invalid local model URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto base = local_base_url(c.input);
    EXPECT_EQ(base ? endpoint(*base, "models") : base.error(), c.models) << c.input;
  }
}

// Odd entries are dropped one by one and an odd document gives an empty list; neither is reported
// as a failure.
TEST(LocalModelList, IdsAreSortedAndOnlyTextIdsCount) {
  ModelPeer peer;
  // In the first case six entries shrink to three: the one without an id, the one whose id is the
  // number 7 and the bare string go. Both a's stay, because duplicates are not merged. The other
  // three bodies are valid JSON without an array under "data".
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"data":[{"id":"b"},{"id":"a"},{"name":"c"},{"id":7},{"id":"a"},"d"]})", {"a", "a", "b"}},
      {R"({"data":{"id":"a"}})", {}},
      {R"({"models":[]})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& [body, ids] : cases) {
    peer.script_models({200, body});
    // The extra slashes must be gone from the request, which the loop below checks by expecting
    // /v1/models exactly.
    auto listed = detail::list_models(peer.base_url() + "//", kSettings);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, ids) << body;
  }
  // The peer keeps its requests across the four cases, so this loop sees them all. A plain GET has
  // no body, and the client must not name itself in a User-Agent.
  for (const auto& request : peer.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.header("User-Agent"), nullptr);
  }
}

// The smallest valid request. The blanks around the model are there to be trimmed: body_with
// writes "m1", so each exact comparison of a body also checks the trimming. Tests change single
// fields of the returned copy.
LocalModelChat chat_request(const ModelPeer& peer) {
  LocalModelChat request;
  request.base_url = peer.base_url();
  request.model = " m1 ";
  request.prompt = "hi";
  return request;
}

// Builds the text a chat request must have, byte for byte: compact, with its keys in alphabetical
// order. An empty format leaves the response_format key out altogether, so body_with("") ends in
// "model":"m1","stream":false,"temperature":0.2 and a brace. A format must already be compact JSON
// with sorted keys, as it is pasted in unchanged.
std::string body_with(std::string_view format, std::string_view messages = R"([{"content":"hi","role":"user"}])") {
  std::string body = R"({"messages":)" + std::string(messages) + R"(,"model":"m1",)";
  if (!format.empty()) body += R"("response_format":)" + std::string(format) + ",";
  return body + R"("stream":false,"temperature":0.2})";
}

// With json set, the client asks for a json_object first, then for the caller's schema if that is
// a JSON object, then for no format at all. It takes the next step only after a refusal of the
// format; any other answer, good or bad, ends the call.
TEST(LocalModelChat, EachAttemptSendsItsExactBodyAndOnlyRefusedFormatsAreRetried) {
  const std::string object = R"({"type":"json_object"})";
  const std::string empty_schema = R"({"json_schema":{"name":"answer","schema":{}},"type":"json_schema"})";
  // The two refusals differ in status, 400 and 422, and in the letter case of the format's name.
  // The client has to move on after either.
  const ModelReply refused_object{400, test::error_answer("response_format json_object is not supported")};
  const ModelReply refused_schema{422, test::error_answer("JSON_SCHEMA is not supported here")};
  struct Case {
    std::string name;
    bool json;
    std::string schema;
    std::vector<ModelReply> replies;
    std::vector<std::string> bodies;
    std::string outcome;  // the answer's JSON text, or the failure
  };
  // Bodies are listed in the order of the attempts. The schema "[]" parses but is no object and
  // "{nope" does not parse, so both go straight from the first attempt to the one without a
  // format. For "[]" that last attempt is refused too, and its refusal becomes the outcome. A
  // usable schema is parsed and written again, so its keys come out as a, b, type whatever order
  // and spacing the caller used.
  const Case cases[] = {
      {"plain answer", false, "{}", {{200, test::completion("hello", "served-model")}}, {body_with("")},
       R"({"text":"hello","model":"served-model"})"},
      {"without json a refusal is the answer", false, "", {refused_object}, {body_with("")},
       "The local model answered 400 Bad Request: response_format json_object is not supported"},
      {"object, then schema, then none", true, "{}", {refused_object, refused_schema, {200, test::completion("{}")}},
       {body_with(object), body_with(empty_schema), body_with("")}, R"({"text":"{}","model":"peer-model"})"},
      {"a schema that is no object is skipped", true, "[]", {refused_object},
       {body_with(object), body_with("")},
       "The local model answered 400 Bad Request: response_format json_object is not supported"},
      {"an invalid schema is skipped", true, "{nope", {refused_object, {200, test::completion("x")}},
       {body_with(object), body_with("")}, R"({"text":"x","model":"peer-model"})"},
      {"the schema is written again, sorted and compact", true, " { \"type\" : \"object\", \"b\": [1, 2.5], \"a\" : null } ",
       {refused_object, {200, test::completion("ok")}},
       {body_with(object),
        body_with(R"({"json_schema":{"name":"answer","schema":{"a":null,"b":[1,2.5],"type":"object"}},"type":"json_schema"})")},
       R"({"text":"ok","model":"peer-model"})"},
      {"a body that is not JSON is never retried", true, "", {{400, "bad request"}}, {body_with(object)},
       "The local model answered 400 Bad Request with something that is not JSON."},
      {"another failure is never retried", true, "", {{500, R"({"error":"model not found"})"}}, {body_with(object)},
       "The local model answered 500 Internal Server Error: model not found"},
  };
  for (const auto& c : cases) {
    // A fresh peer for each case, so that the recorded bodies belong to this case alone.
    ModelPeer peer;
    peer.script_chat(c.replies);
    auto request = chat_request(peer);
    request.json = c.json;
    request.json_schema = c.schema;
    auto answer = detail::chat(request, kSettings);
    EXPECT_EQ(answer ? to_json_text(*answer) : answer.error(), c.outcome) << c.name;
    // Comparing the whole vector checks the number and the order of the attempts as well as their
    // contents: one retry too many fails here even if the outcome is right.
    EXPECT_EQ(peer.chat_bodies(), c.bodies) << c.name;
    for (const auto& sent : peer.requests()) {
      EXPECT_EQ(sent.method, "POST") << c.name;
      // An assertion and not an expectation, because the next line dereferences the pointer.
      ASSERT_NE(sent.header("Content-Type"), nullptr) << c.name;
      EXPECT_EQ(*sent.header("Content-Type"), "application/json") << c.name;
    }
  }
}

// These cases leave json unset, so each makes a single attempt without a format. What varies is
// which messages are sent and how one answer is read.
TEST(LocalModelChat, MessagesAndAnswers) {
  struct Case {
    std::string name;
    std::string system, prompt;
    ModelReply reply;
    std::string messages;
    std::string outcome;
  };
  // A system text of blanks adds no message, but any other is sent with its blanks intact. In the
  // third case the model is the number 5, so the answer falls back to the requested name, trimmed
  // to m1. Its content ends in a NUL character, which must survive in the string and be escaped
  // again on output. A 302 is reported like other failures and its target is not followed.
  const Case cases[] = {
      {"blank system is left out, empty prompt is sent", " \t ", "", {200, test::completion("a")},
       R"([{"content":"","role":"user"}])", R"({"text":"a","model":"peer-model"})"},
      {"system is sent untrimmed", " be brief ", "hi", {200, test::completion("a")},
       R"([{"content":" be brief ","role":"system"},{"content":"hi","role":"user"}])",
       R"({"text":"a","model":"peer-model"})"},
      {"no model in the answer gives the requested one", "", "hi",
       {200, R"({"choices":[{"message":{"content":"é \u0000"}}],"model":5})"}, R"([{"content":"hi","role":"user"}])",
       "{\"text\":\"é \\u0000\",\"model\":\"m1\"}"},
      {"no message", "", "hi", {200, R"({"choices":[]})"}, R"([{"content":"hi","role":"user"}])",
       "The local model's answer has no message."},
      {"content that is no text", "", "hi", {200, R"({"choices":[{"message":{"content":null}}]})"},
       R"([{"content":"hi","role":"user"}])", "The local model's answer has no message."},
      {"an error without a text", "", "hi", {500, R"({"error":{"code":1}})"}, R"([{"content":"hi","role":"user"}])",
       "The local model answered 500 Internal Server Error: request failed"},
      {"a status without a phrase", "", "hi", {299, "nope"}, R"([{"content":"hi","role":"user"}])",
       "The local model answered 299 <unknown status code> with something that is not JSON."},
      {"a redirect is an answer like any other", "", "hi", {302, ""}, R"([{"content":"hi","role":"user"}])",
       "The local model answered 302 Found with something that is not JSON."},
  };
  for (const auto& c : cases) {
    ModelPeer peer;
    peer.script_chat({c.reply});
    auto request = chat_request(peer);
    request.system = c.system;
    request.prompt = c.prompt;
    auto answer = detail::chat(request, kSettings);
    EXPECT_EQ(answer ? to_json_text(*answer) : answer.error(), c.outcome) << c.name;
    // A vector of one string: exactly one request, with the expected messages.
    EXPECT_EQ(peer.chat_bodies(), std::vector<std::string>{body_with("", c.messages)}) << c.name;
  }
}

// The order of the two checks shows in which message comes back when both the URL and the model
// are wrong.
TEST(LocalModelChat, TheUrlIsCheckedBeforeTheModelAndNothingIsSent) {
  ModelPeer peer;
  auto request = chat_request(peer);
  request.model = "  ";
  auto answer = detail::chat(request, kSettings);
  EXPECT_EQ(answer ? "answered" : answer.error(), "Pick a local model first.");
  // The model is still blank here, so getting the message about the URL proves that the URL is
  // looked at first.
  request.base_url = "http://10.1.2.3:" + std::to_string(peer.port());
  answer = detail::chat(request, kSettings);
  EXPECT_EQ(answer ? "answered" : answer.error(), "Local models must run on this computer (localhost or 127.0.0.1).");
  // Both calls must fail before a connection is made; even the first one, whose URL is good,
  // leaves no trace at the peer.
  EXPECT_TRUE(peer.requests().empty());
}

// A body of exactly 262144 bytes is accepted and one of 262145 is refused, so the limit is
// inclusive.
TEST(LocalModelChat, AnswerCapIsExact) {
  ModelPeer peer;
  peer.script_chat({{200, test::completion_of_size(kCap)}});
  auto answer = detail::chat(chat_request(peer), kSettings);
  ASSERT_TRUE(answer) << answer.error();
  // An empty completion measures the JSON around the text. The text must be the rest of the body,
  // which shows that nothing was cut off at the limit.
  EXPECT_EQ(answer->text.size(), kCap - test::completion("").size());
  // One byte over, then twenty times the cap. These go through the model list, so the cap is
  // checked on both endpoints.
  for (const auto& body : {test::completion_of_size(kCap + 1), test::completion_of_size(20 * kCap)}) {
    peer.script_models({200, body});
    auto listed = detail::list_models(peer.base_url(), kSettings);
    EXPECT_EQ(listed ? "listed" : listed.error(), "The local model's answer is too large.");
  }
}

// Some servers and proxies compress answers nobody asked them to.
TEST(LocalModelChat, CompressedAnswersAreReadWithoutBeingAskedFor) {
  test::LoopbackHttpServer server;
  // Wraps a body in a handler that sends it gzipped. The inner lambda owns the body, since it runs
  // long after the parameter of the outer one is gone.
  auto coded = [](std::string body) {
    return [body = std::move(body)](test::Exchange& ex) {
      ex.respond(200, "OK", {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, test::gzip(body));
    };
  };
  server.on("/v1/models", coded(R"({"data":[{"id":"z"},{"id":"y"}]})"));
  server.on("/v1/chat/completions", coded(test::completion("packed")));
  // Has a base path of its own, so the same server can offer an ordinary and an oversized
  // completion.
  server.on("/big/v1/chat/completions", coded(test::completion_of_size(kCap + 1)));

  auto listed = detail::list_models(server.url("/v1"), kSettings);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{"y", "z"}));
  LocalModelChat request;
  request.base_url = server.url("/v1");
  request.model = "m1";
  auto answer = detail::chat(request, kSettings);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "packed");
  // The cap counts the answer as read, not as it came over the wire.
  request.base_url = server.url("/big/v1");
  answer = detail::chat(request, kSettings);
  EXPECT_EQ(answer ? "answered" : answer.error(), "The local model's answer is too large.");
  // Without this header in the request, the client has to go by the Content-Encoding of the answer
  // to know that it must unpack it.
  for (const auto& sent : server.requests()) EXPECT_EQ(sent.header("Accept-Encoding"), nullptr) << sent.target;
}

// Three ways to get no answer, each with its own message: nobody listens, the server hangs up, and
// the answer comes too late.
TEST(LocalModelChat, TransportFailures) {
  ModelPeer peer;
  auto request = chat_request(peer);
  request.base_url = "http://127.0.0.1:" + std::to_string(test::refused_port());
  auto answer = detail::chat(request, kSettings);
  EXPECT_EQ(answer ? "answered" : answer.error(), "Could not reach the local model. Is Ollama or LM Studio running?");

  // The client's own text for a server that hangs up.
  peer.script_chat({{200, "", 0, true}});
  answer = detail::chat(chat_request(peer), kSettings);
  ASSERT_FALSE(answer);
  // Only a fragment is compared, because the wording comes from the HTTP client underneath.
  EXPECT_NE(answer.error().find("reply"), std::string::npos) << answer.error();

  // The reply is held back for 5000 ms while the client waits 300 ms, so the time-out comes first
  // by a wide margin.
  peer.script_chat({{200, test::completion("late"), 5000}});
  answer = detail::chat(chat_request(peer), detail::ClientSettings{std::chrono::milliseconds(300)});
  EXPECT_EQ(answer ? "answered" : answer.error(), "The local model took too long to answer.");
  // A failure while sending is never a reason for another attempt.
  EXPECT_EQ(peer.chat_bodies().size(), 2u);
}

// The record can arrive as an object with named fields or as an array in the order base URL,
// model, system, prompt, json, schema.
TEST(LocalModelChat, RecordReadsObjectAndArrayForms) {
  struct Case {
    std::string input;
    std::string outcome;
  };
  // Joins the fields with bars, so a field left at its default shows as a gap: "u|m||p|text|" has
  // no system and no schema.
  auto describe = [](const LocalModelChat& r) {
    return r.base_url + "|" + r.model + "|" + r.system + "|" + r.prompt + "|" + (r.json ? "json" : "text") + "|" +
           r.json_schema;
  };
  // Unknown keys are ignored and optional ones may be absent, but a null is a wrong type and not
  // an absence. An array may stop after the fourth element, since json and the schema have
  // defaults; three are too few and seven too many.
  const Case cases[] = {
      {R"({"baseUrl":"u","model":"m","prompt":"p","extra":1})", "u|m||p|text|"},
      {R"({"baseUrl":"u","model":"m","system":"s","prompt":"p","json":true,"jsonSchema":"{}"})", "u|m|s|p|json|{}"},
      {R"(["u","m","s","p"])", "u|m|s|p|text|"},
      {R"(["u","m","s","p",true,"x"])", "u|m|s|p|json|x"},
      {R"(["u","m","s","p",true,"x",1])", "invalid length 7, expected fewer elements in array"},
      {R"(["u","m","s"])", "invalid length 3, expected struct LocalModelChat with 6 elements"},
      {R"({"baseUrl":"u","model":"m"})", "missing field `prompt`"},
      {R"({"baseUrl":"u","model":"m","prompt":"p","system":null})", "invalid type: null, expected a string"},
      {R"({"baseUrl":"u","model":"m","prompt":"p","json":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto read = json::from_value<LocalModelChat>(nlohmann::json::parse(c.input), &read_local_model_chat);
    EXPECT_EQ(read ? describe(*read) : read.error(), c.outcome) << c.input;
  }
}

// Without a write callback libcurl prints the body to stdout. It must return the full byte count,
// as libcurl takes any other number for a write error and aborts the transfer.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// First proves that the proxy variables work, with a plain libcurl request that does land at the
// proxy, and then that the client under test goes past them. Without the first half, an empty
// proxy log would prove nothing.
TEST(LocalModelProxy, AProxyInTheEnvironmentSeesNothing) {
  ModelPeer peer;
  test::LoopbackHttpServer proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    setenv(name, proxy_url.c_str(), 1);
  // An inherited exemption for loopback hosts would send the plain request directly to the peer,
  // and the check of the proxy's log would fail.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  // The environment is live: a client left at libcurl's defaults goes through the proxy.
  CURL* plain = curl_easy_init();
  ASSERT_NE(plain, nullptr);
  const std::string direct = peer.base_url() + "/models";
  curl_easy_setopt(plain, CURLOPT_URL, direct.c_str());
  curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, &discard);
  // The result is ignored: what counts is where the request arrived, not how it was answered.
  curl_easy_perform(plain);
  curl_easy_cleanup(plain);
  ASSERT_EQ(proxy.wait_for_requests(1).size(), 1u);
  // Forgets the plain request, so that the check for an empty log at the end covers the client's
  // requests alone.
  proxy.clear();

  auto listed = detail::list_models(peer.base_url(), kSettings);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, std::vector<std::string>{"peer-model"});
  auto request = chat_request(peer);
  // The list used the peer's own base URL; the chat goes by name, so that localhost is seen to
  // bypass the proxy too.
  request.base_url = "http://localhost:" + std::to_string(peer.port()) + "/v1";
  auto answer = detail::chat(request, kSettings);
  EXPECT_TRUE(answer) << answer.error();
  // One list and one chat. The plain request is not among them, as the proxy took it.
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
}

// Both commands hand their result to a callback, which the test turns into a future to wait on.
TEST(LocalModelCommands, AnswerOnTheirOwnThread) {
  ModelPeer peer;
  std::promise<Result<LocalModelAnswer>> answered;
  // The callback holds the promise by reference, so the test must wait for the future before the
  // promise goes out of scope.
  local_model_chat(chat_request(peer), [&](Result<LocalModelAnswer> answer) { answered.set_value(std::move(answer)); });
  auto answer = answered.get_future().get();
  EXPECT_EQ(answer ? to_json_text(*answer) : answer.error(), R"({"text":"hello","model":"peer-model"})");

  std::promise<Result<std::vector<std::string>>> listed;
  // A URL that is refused before anything is sent is reported through the same callback as an
  // answer.
  local_model_list("ftp://localhost", [&](Result<std::vector<std::string>> ids) { listed.set_value(std::move(ids)); });
  auto ids = listed.get_future().get();
  EXPECT_EQ(ids ? "listed" : ids.error(), "The local model URL must start with http:// or https://");
}

}  // namespace
}  // namespace corvantis::local_model
