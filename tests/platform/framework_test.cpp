// The framework's call pipeline in process: the access check in front of
// everything, plug-in and handler routing, replies, and channel numbering.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "app/access.h"
#include "platform/detail.h"

namespace corvantis::platform {
namespace {

// Holds one call of channel_message or channel_end in order of arrival. The end marker has an
// index as well, so a test can check that it takes the number after the last message.
struct Sent {
  std::uint32_t channel;
  std::uint64_t index;
  std::string text;  // empty for the end marker
  bool end;
};

// Records what would reach the page, from any thread.
class RecordingBackend final : public Backend {
 public:
  Result<int> run(App&) override { return 0; }
  // Runs the task inside the call, so whatever is posted has finished when post returns and the
  // tests need no event loop.
  void post(std::function<void()> task) override { task(); }
  void quit(int) override {}
  // Records "event payload", with the target and a space in front if there is one: target "main",
  // event "t:e" and payload 1 become "main t:e 1".
  void event_emitted(std::string_view target, std::string_view event, const std::string& payload) override {
    // Emissions can come from several threads at once, so events and delivered grow under the
    // mutex.
    std::lock_guard lock(mutex);
    events.push_back((target.empty() ? "" : std::string(target) + " ") + std::string(event) + " " + payload);
  }
  void deliver_event(const std::shared_ptr<Page>&, std::string_view, std::uint64_t handler, std::uint64_t,
                     const std::string& payload) override {
    std::lock_guard lock(mutex);
    delivered.push_back(std::to_string(handler) + " " + payload);
  }
  void channel_message(const std::shared_ptr<Page>&, const std::shared_ptr<Document>&, std::uint32_t id,
                       std::uint64_t index, std::string text) override {
    sent.push_back({id, index, std::move(text), false});
  }
  void channel_end(const std::shared_ptr<Page>&, const std::shared_ptr<Document>&, std::uint32_t id,
                   std::uint64_t index) override {
    sent.push_back({id, index, {}, true});
  }
  std::vector<std::string> window_labels() override { return {"main"}; }
  void bring_forward(std::string_view) override {}
  Result<nlohmann::json> window_command(std::string_view, std::string_view command, const nlohmann::json&) override {
    // Answers with the command's own name, so a reply of "is_visible" shows that the call passed
    // the access check and arrived here without its plug-in prefix.
    return nlohmann::json(std::string(command));
  }

  std::mutex mutex;
  std::vector<std::string> events, delivered;
  std::vector<Sent> sent;
};

class Framework : public ::testing::Test {
 protected:
  Framework() : app(make_context(), Mode::headless, {"corvantis"}) {
    auto recording = std::make_unique<RecordingBackend>();
    // The raw pointer is taken before the move because the app owns the back end from then on; it
    // is valid as long as app lives.
    backend = recording.get();
    AppInternals::of(app).backend = std::move(recording);
    AppInternals::of(app).core = core_plugins();
    // The return value says whether the handler took the call. False leaves it unclaimed, which is
    // how no_such ends in a "not found" reply.
    AppInternals::of(app).handler = [](Call& call) {
      if (call.command != "install_source") return false;
      call.reply.resolve("null");
      return true;
    };
  }

  static Context make_context() {
    Context c;
    c.product_name = "Corvantis";
    c.version = "1.0.1";
    // This is the program's own check, so the table in AccessCheckDecidesBeforeAnythingRuns holds
    // its rules as well as the routing.
    c.access = &app::check_access;
    return c;
  }

  // The reply as "ok VALUE" or "error VALUE".
  std::string invoke(std::string command, std::string label = "main", bool local = true,
                     nlohmann::json args = nlohmann::json::object()) {
    // The reply sink writes to this local by reference, so the answer has to come before invoke
    // returns. With no answer by then the result is an empty string.
    std::string out;
    Call call;
    call.command = std::move(command);
    call.window_label = std::move(label);
    call.local_content = local;
    call.payload.value = std::move(args);
    // The page is the same whatever the label, so a call from "second" differs from one from
    // "main" in window_label alone.
    call.page = page;
    call.reply = Reply([&out](bool ok, std::string text) { out = (ok ? "ok " : "error ") + text; });
    app.invoke(std::move(call));
    return out;
  }

  App app;
  RecordingBackend* backend = nullptr;
  // The page behind the calls, channels and page listeners of a test; replace_document on it plays
  // a reload.
  std::shared_ptr<Page> page = std::make_shared<Page>("main", "main");
};

// Changes one condition at a time: is_visible passes for local content in "main" and is refused
// when either the content or the label differs. A refusal and a missing command have different
// texts, so a row also shows which stage answered.
TEST_F(Framework, AccessCheckDecidesBeforeAnythingRuns) {
  struct Case {
    std::string command, label;
    bool local;
    std::string reply;
  };
  const Case cases[] = {
      {"plugin:window|is_visible", "main", true, "ok \"is_visible\""},
      {"plugin:window|is_visible", "main", false, "error \"Command plugin:window|is_visible not allowed by ACL\""},
      {"plugin:window|is_visible", "second", true, "error \"Command plugin:window|is_visible not allowed by ACL\""},
      {"plugin:window|set_title", "main", true, "error \"Command plugin:window|set_title not allowed by ACL\""},
      {"plugin:app|name", "main", true, "ok \"Corvantis\""},
      {"install_source", "main", true, "ok null"},
      {"install_source", "second", true, "ok null"},
      {"install_source", "main", false, "error \"Command install_source not allowed by ACL\""},
      {"no_such", "main", true, "error \"Command no_such not found\""},
      {"plugin:tray|new", "main", true, "error \"Command plugin:tray|new not found\""},
      {"plugin:__CHANNEL__|fetch", "main", true, "error \"No channel data under that key\""},
  };
  // The command is added to the failure text because one loop checks all rows and goes on after a
  // mismatch.
  for (const auto& c : cases) EXPECT_EQ(invoke(c.command, c.label, c.local), c.reply) << c.command;
}

// A reference is the exact prefix followed by a decimal number that fits 32 bits, with at most one
// plus sign. So 4294967295 passes and 4294967296 fails, as do a missing number, a minus sign,
// trailing letters and a leading space.
TEST_F(Framework, ChannelReferences) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"__CHANNEL__:0", 0u},          {"__CHANNEL__:+7", 7u},       {"__CHANNEL__:4294967295", 4294967295u},
      {"__CHANNEL__:4294967296", {}}, {"__CHANNEL__:-1", {}},       {"__CHANNEL__:", {}},
      {"__CHANNEL__:1x", {}},         {"__CHANNEL__:++1", {}},      {"channel:1", {}},
      {" __CHANNEL__:1", {}},
  };
  for (const auto& [text, id] : cases) {
    auto parsed = parse_channel_reference(text);
    // Must stop the test on a mismatch, since the next lines read the value or the error that this
    // outcome promises.
    ASSERT_EQ(parsed.ok(), id.has_value()) << text;
    // A refused text has to appear in the error as a quoted JSON string, so channel:1 is looked
    // for with its quotation marks.
    if (id) EXPECT_EQ(*parsed, *id);
    else EXPECT_NE(parsed.error().find(nlohmann::json(text).dump()), std::string::npos) << parsed.error();
  }
}

TEST_F(Framework, ChannelNumbersItsMessagesAndEndsWithTheNextNumber) {
  Call call;
  call.page = page;
  // These calls do not pass through app.invoke, so the test fills in the app itself.
  call.app = &app;
  {
    // The channel lives only in this block. Letting go of it is what sends the end marker, so the
    // marker is there when the size is checked below.
    auto channel = app.channel(call, 4);
    EXPECT_TRUE(channel->send("1"));
    EXPECT_TRUE(channel->send(R"({"a":2})"));
    EXPECT_TRUE(channel->send("3"));
  }
  // Three messages numbered 0, 1 and 2 and an end marker numbered 3 make four entries; the test
  // stops here if there are fewer, as the lines below index into them.
  ASSERT_EQ(backend->sent.size(), 4u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(backend->sent[i].index, i);
    EXPECT_FALSE(backend->sent[i].end);
  }
  EXPECT_TRUE(backend->sent[3].end);
  EXPECT_EQ(backend->sent[3].index, 3u);
  EXPECT_EQ(backend->sent[3].channel, 4u);
}

TEST_F(Framework, ChannelOfAGonePageRefusesMessagesAndTellsItsFeeder) {
  Call call;
  call.page = page;
  call.app = &app;
  // Held across the reload, so that the channel itself is still alive when its page's document has
  // gone.
  auto channel = app.channel(call, 1);
  int told = 0;
  channel->on_page_gone([&] { ++told; });
  // Adds 100 where the first callback adds 1, so a forgotten callback that still ran would give
  // 101 instead of 1.
  auto withdrawn = channel->on_page_gone([&] { told += 100; });
  channel->forget_page_gone(withdrawn);  // its work ended first
  page->replace_document();  // the page reloaded
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(channel->send("1"));
  channel->on_page_gone([&] { ++told; });  // already gone: at once
  EXPECT_EQ(told, 2);
}

TEST_F(Framework, ReplyAnswersOnceAndNeverStaysUnanswered) {
  std::vector<std::string> seen;
  {
    Reply reply([&](bool ok, std::string text) { seen.push_back((ok ? "ok " : "error ") + text); });
    reply.resolve("1");
    // The handle has been answered, so this second answer must leave no trace in seen.
    reply.reject("2");
  }
  {
    // Goes out of scope unanswered, and its destructor then fails the call, so that the page is
    // not left waiting.
    Reply dropped([&](bool ok, std::string text) { seen.push_back((ok ? "ok " : "error ") + text); });
  }
  {
    // A back end that takes no pieces gets them joined.
    Reply joined([&](bool ok, std::string text) { seen.push_back((ok ? "ok " : "error ") + text); });
    // The three pieces make one JSON text, {"b":"aGk="}, and count as the answer: the resolve
    // after them is ignored.
    joined.resolve_pieces(R"({"b":")", "aGk=", R"("})");
    joined.resolve("2");
  }
  // One entry for each of the three handles, although five answers were attempted or forced.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "ok 1");
  EXPECT_EQ(seen[1], "error \"The command ended without a reply\"");
  EXPECT_EQ(seen[2], R"(ok {"b":"aGk="})");
}

// A sink that runs out of memory on the texts it is told to refuse.
TEST_F(Framework, AReplyShortOfMemoryFailsItsCallAlone) {
  std::vector<std::string> seen;
  // Builds a sink that throws on the listed texts and records the others, which lets a case choose
  // the attempt that fails. The list is captured by value because the sink outlives the argument.
  auto sink_failing_on = [&](std::vector<std::string> refused) {
    return [&seen, refused](bool ok, std::string text) {
      if (std::find(refused.begin(), refused.end(), text) != refused.end()) throw std::bad_alloc();
      seen.push_back((ok ? "ok " : "error ") + text);
    };
  };
  const std::string dropped = "\"The command ended without a reply\"";
  const std::string no_memory = "\"Internal error: no memory for the call\"";
  // The sink refuses the value, so the handle tries again with the no_memory error, which this
  // sink accepts.
  Reply(sink_failing_on({"1"})).resolve("1");
  Reply(sink_failing_on({"1"})).resolve_pieces("", "1", "");
  { Reply unused(sink_failing_on({dropped})); }
  // Where not even the sentence can be written the call stays unanswered,
  // and nothing leaves the handle or its destructor.
  Reply(sink_failing_on({"1", no_memory})).resolve("1");
  { Reply unused(sink_failing_on({dropped, no_memory})); }
  // The first three handles each end in the no_memory error. The last two add nothing, because
  // their sinks refuse that sentence too.
  EXPECT_EQ(seen, (std::vector<std::string>(3, "error " + no_memory)));
}

TEST_F(Framework, EventsReachListeningPagesOnly) {
  // The handler number 12 comes back in front of the payload in delivered, which ties a delivery
  // to this listener.
  auto id = invoke("plugin:event|listen", "main", true, {{"event", "a:b"}, {"handler", 12}});
  ASSERT_TRUE(id.starts_with("ok ")) << id;
  EXPECT_EQ(invoke("plugin:event|emit", "main", true, {{"event", "a:b"}, {"payload", {1, 2}}}), "ok null");
  // An emission without a payload argument counts as null, and one that no page listens to still
  // succeeds.
  EXPECT_EQ(invoke("plugin:event|emit", "main", true, {{"event", "other"}}), "ok null");
  // The back end hears of both emissions, while only the one with a listener is delivered to the
  // page.
  EXPECT_EQ(backend->events, (std::vector<std::string>{"a:b [1,2]", "other null"}));
  EXPECT_EQ(backend->delivered, (std::vector<std::string>{"12 [1,2]"}));
  page->replace_document();  // listeners of the old document are gone with it
  app.emit("a:b", "3");
  EXPECT_EQ(backend->delivered.size(), 1u);
}

TEST(Folders, WithoutHomeTheUserDatabaseNamesTheHomeFolder) {
  // Copied before unsetenv, since the pointer from getenv need not stay valid once the environment
  // changes.
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  // The expected folders come from the same user database, so the test holds for whichever user
  // runs it.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  auto home = home_dir();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, user->pw_dir);
  EXPECT_EQ(user_config_dir(), std::string(user->pw_dir) + "/.config");
  EXPECT_EQ(user_data_dir(), std::string(user->pw_dir) + "/.local/share");
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(Framework, AnEmissionMeetsOnlyItsOwnListeners) {
  // Were every listener walked on each emission, this would run for hours.
  constexpr std::size_t kUnrelated = 200000;
  Call call;
  call.page = page;
  // With 200000 listeners here and as many emissions below, walking them all would take 40 billion
  // steps.
  for (std::size_t i = 0; i < kUnrelated; ++i) AppInternals::of(app).listen_page(call, "noise", i);
  auto signal = AppInternals::of(app).listen_page(call, "signal", 7);
  for (std::size_t i = 0; i < kUnrelated; ++i) app.emit("signal", "1");
  EXPECT_EQ(backend->delivered.size(), kUnrelated);
  EXPECT_EQ(backend->delivered.back(), "7 1");
  app.unlisten(signal);
  app.emit("signal", "2");
  EXPECT_EQ(backend->delivered.size(), kUnrelated);
  // A single emission reaches all 200000 "noise" listeners, which doubles the count to 400000 and
  // shows that they were registered all along.
  app.emit("noise", "3");
  EXPECT_EQ(backend->delivered.size(), 2 * kUnrelated);
}

TEST_F(Framework, ListenersTakenAwayDuringAnEmissionAreNotServed) {
  Call call;
  call.page = page;
  std::vector<std::string> heard;
  // Declared ahead because the first callback captures them by reference; they hold real ids by
  // the time emit runs it.
  std::uint64_t self = 0, later = 0, page_listener = 0;
  self = app.listen("e", [&](const std::string& payload) {
    heard.push_back("self " + payload);
    // Removes the listener whose function is running. The callback goes on using its captures, so
    // the emission has to keep the function alive until it returns.
    app.unlisten(self);
    app.unlisten(later);
    app.unlisten(page_listener);
    // Not served by the emission under way.
    app.listen("e", [&](const std::string& p) { heard.push_back("added " + p); });
  });
  later = app.listen("e", [&](const std::string& payload) { heard.push_back("later " + payload); });
  app.listen("e", [&](const std::string& payload) { heard.push_back("kept " + payload); });
  page_listener = AppInternals::of(app).listen_page(call, "e", 5);
  AppInternals::of(app).listen_page(call, "e", 6);
  app.emit("e", "1");
  app.emit("e", "2");
  // In the first emission "self" runs, "later" is skipped and "kept" is served. The second finds
  // "kept" and the listener added during the first.
  EXPECT_EQ(heard, (std::vector<std::string>{"self 1", "kept 1", "kept 2", "added 2"}));
  // Page handler 5 was taken away before its turn came, so only handler 6 is served, once for each
  // emission.
  EXPECT_EQ(backend->delivered, (std::vector<std::string>{"6 1", "6 2"}));

  // The last listener of an event takes itself away and emits it again.
  int solo_calls = 0;
  std::uint64_t solo = 0;
  // The removal comes before the nested emit, which therefore finds no listener; in the other
  // order the callback would call itself without end. Emitting from a callback also requires that
  // no plain lock is held around it.
  solo = app.listen("solo", [&](const std::string&) {
    ++solo_calls;
    app.unlisten(solo);
    app.emit("solo", "again");
  });
  app.emit("solo", "1");
  app.emit("solo", "2");
  EXPECT_EQ(solo_calls, 1);
}

TEST_F(Framework, ListenersComeAndGoWhileOtherThreadsEmit) {
  constexpr int kListeners = 2000;
  std::atomic<bool> done{false};
  // Atomic because the callbacks run on the emitting threads, several at a time.
  std::atomic<long> served{0};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t)
    emitters.emplace_back([&] {
      while (!done) app.emit("busy", "1");
    });
  for (int round = 0; round < 5; ++round) {
    std::vector<std::uint64_t> ids;
    // Five rounds add and remove 10000 listeners in all while three threads emit the same event.
    for (int i = 0; i < kListeners; ++i) ids.push_back(app.listen("busy", [&](const std::string&) { ++served; }));
    for (auto id : ids) app.unlisten(id);
  }
  // Set before the joins, which would otherwise wait forever, and the joins come before served is
  // read so that the count has settled.
  done = true;
  for (auto& emitter : emitters) emitter.join();
  long before = served;
  app.emit("busy", "1");
  // All listeners are gone, so an emission after the last removal must not raise the count.
  EXPECT_EQ(served, before);
}

TEST_F(Framework, TargetedEventsReachThePagesOfTheirWindowAndTheBackEnd) {
  invoke("plugin:event|listen", "main", true, {{"event", "t:e"}, {"handler", 3}});
  EXPECT_EQ(invoke("plugin:event|emit_to", "main", true, {{"target", "main"}, {"event", "t:e"}, {"payload", 1}}), "ok null");
  // No page has the label "other": the call still succeeds and the back end records it, but the
  // listener in "main" hears nothing.
  EXPECT_EQ(invoke("plugin:event|emit_to", "main", true, {{"target", "other"}, {"event", "t:e"}, {"payload", 2}}), "ok null");
  EXPECT_EQ(backend->delivered, (std::vector<std::string>{"3 1"}));
  EXPECT_EQ(backend->events, (std::vector<std::string>{"main t:e 1", "other t:e 2"}));
}

}  // namespace
}  // namespace corvantis::platform
