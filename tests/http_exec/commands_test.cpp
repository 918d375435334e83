/*
 * Runs the HTTP commands against a loopback server and checks what the page would see and in which
 * order: messages, the channel's end, then the reply. Stream starts a call with a TestChannel, and
 * both the channel and the completion callback write to one shared Log, which makes their relative
 * order visible. A test waits on Pending for the reply before it compares the final log. Running
 * streams are stopped by call id or by the page-gone callback the channel holds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>

#include "call.h"
#include "support/http_server.h"

namespace corvantis::http_exec {
namespace {

using namespace testing;
using test::LoopbackHttpServer;

// What the page would see, in the order the native side produced it.
struct Log {
  // Guards `events`, which the call appends to while the test thread polls take().
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Returns a copy and removes nothing, so a later call sees the whole history again.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Page-gone callbacks the channel holds.
  std::atomic<int> callbacks{0};
  void registered(int change) { callbacks += change; }
};

// Numbers messages like the window framework and ends with the next number
// when the last reference goes.
class TestChannel : public Channel {
 public:
  explicit TestChannel(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // After messages 0 and 1 this logs "end 2"; a call that sent none logs "end 0".
  ~TestChannel() override { log_->add("end " + std::to_string(next_)); }
  bool send(std::string json_text) override {
    log_->add("message " + std::to_string(next_++) + " " + json_text);
    return true;
  }
  std::uint64_t on_page_gone(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    gone_ = std::move(callback);
    log_->registered(+1);
    // A fixed number, so that forget_page_gone can check that it is handed back unchanged.
    return 7;
  }
  void forget_page_gone(std::uint64_t registration) override {
    EXPECT_EQ(registration, 7u);
    log_->registered(-1);
  }
  // Hands out a copy, which a test can run after it has dropped its reference to the channel.
  std::function<void()> gone_callback() {
    std::lock_guard lock(mutex_);
    return gone_;
  }

 private:
  std::shared_ptr<Log> log_;
  unsigned next_ = 0;
  std::mutex mutex_;
  std::function<void()> gone_;
};

struct Stream {
  // Shared, because the channel's destructor writes to it and the channel's life is not tied to
  // this struct.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  Pending pending;
  // Weak: a strong reference here would hold back the "end" event, which the channel's destructor
  // logs.
  std::weak_ptr<TestChannel> channel;

  void start(HttpRequest request, std::string call_id) {
    auto ch = std::make_shared<TestChannel>(log);
    channel = ch;
    auto log_ref = log;
    auto done = pending.done();
    // The last strong reference held here moves into the call, so the channel ends when the call
    // lets go of it.
    execute_http_stream(std::move(request), call_id, std::move(ch),
                        [log_ref, done, call_id](Result<HttpResponse> r) {
                          // The entry is gone before the reply.
                          log_ref->add(cancel_http(call_id) ? "reply while registered" : "reply");
                          // Comes after the log entry: it wakes the waiting test, which then
                          // expects to find the reply in the log.
                          done(std::move(r));
                        });
  }
};

TEST(HandOver, SmallCallsStartOnTheCallingThreadLargeOnesOnAWorker) {
  const auto caller = std::this_thread::get_id();
  for (std::size_t bytes : {std::size_t{0}, kHandOverBytes, kHandOverBytes + 1, std::size_t{70} << 20}) {
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    auto where = ran->get_future();
    hand_over(bytes, [ran] { ran->set_value(std::this_thread::get_id()); });
    // The limit is inclusive: kHandOverBytes still runs on the caller, one byte more goes to
    // another thread.
    EXPECT_EQ(where.get() == caller, bytes <= kHandOverBytes) << bytes;
  }
  // As on a worker, a call that runs out of memory fails alone.
  EXPECT_NO_THROW(hand_over(0, [] { throw std::bad_alloc(); }));
}

class Commands : public ::testing::Test {
 protected:
  LoopbackHttpServer server;
};

TEST_F(Commands, BodyThatIsNotAnEventStreamComesInTheReply) {
  Stream s;
  s.start(get(server.url("/bytes/10")), "c-plain");
  auto r = s.pending.wait();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(body_of(*r), test::byte_pattern(10));
  EXPECT_FALSE(r->stream_stopped.has_value());
  // A channel that carried no message still ends, and does so before the reply.
  EXPECT_EQ(s.log->take(), (std::vector<std::string>{"end 0", "reply"}));
  EXPECT_FALSE(cancel_http("c-plain"));
}

TEST_F(Commands, EventStreamMessagesThenEndThenReply) {
  Stream s;
  s.start(get(server.url("/sse")), "c-sse");
  auto r = s.pending.wait();
  ASSERT_TRUE(r.ok()) << r.error();
  auto events = s.log->take();
  ASSERT_GE(events.size(), 3u);
  // The last two events are the end and the reply; with 5 events, messages 0 to 2 come first and
  // the end carries 3.
  std::size_t n = events.size() - 2;
  std::string joined;
  for (std::size_t i = 0; i < n; ++i) {
    std::string prefix = "message " + std::to_string(i) + " ";
    ASSERT_TRUE(events[i].starts_with(prefix)) << events[i];
    auto chunk = nlohmann::json::parse(events[i].substr(prefix.size()));
    ASSERT_EQ(chunk.size(), 2u);
    joined += text::base64_decode(chunk["bodyBase64"].get<std::string>()).value();
    EXPECT_TRUE(chunk["atMs"].is_number_unsigned());
    // Checked on the raw text, since the parsed object sorts its keys and would hide their order.
    EXPECT_TRUE(events[i].substr(prefix.size()).starts_with("{\"bodyBase64\":"));
  }
  EXPECT_EQ(joined, test::sse_body());
  EXPECT_EQ(events[n], "end " + std::to_string(n));
  EXPECT_EQ(events[n + 1], "reply");
  // False means that the stream ended by itself; a body that is not an event stream leaves the
  // field without a value.
  EXPECT_EQ(r->stream_stopped, false);
}

TEST_F(Commands, RequestRejectedByTheExecutorIsRegisteredAndRemoved) {
  Stream s;
  auto request = get(server.url("/status/200"));
  request.method = "GE T";
  s.start(request, "c-bad");
  EXPECT_EQ(outcome(s.pending.wait()), "Unsupported HTTP method \"GE T\"");
  EXPECT_EQ(s.log->take(), (std::vector<std::string>{"end 0", "reply"}));
  EXPECT_FALSE(cancel_http("c-bad"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Commands, CancelStopsTheStreamWithWhatArrived) {
  Stream s;
  s.start(get(server.url("/sse-forever")), "c-cancel");
  while (s.log->take().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait for a first message matters: a cancel before the response head would give a failure,
  // not a stopped stream.
  EXPECT_TRUE(cancel_http("c-cancel"));
  auto r = s.pending.wait();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stream_stopped, true);
  auto events = s.log->take();
  EXPECT_EQ(events.back(), "reply");
  EXPECT_TRUE(events[events.size() - 2].starts_with("end "));
  EXPECT_FALSE(cancel_http("c-cancel"));
}

TEST_F(Commands, PageGoneCancelsItsStream) {
  Stream s;
  s.start(get(server.url("/sse-forever")), "c-gone");
  while (s.log->take().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto channel = s.channel.lock();
  ASSERT_TRUE(channel);
  auto gone = channel->gone_callback();
  // Dropped before the callback runs, so the test does not keep the channel alive past the call.
  channel.reset();
  ASSERT_TRUE(gone);
  gone();
  auto r = s.pending.wait();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stream_stopped, true);
}

TEST_F(Commands, PageGoneCallbackIsWithdrawnWhenTheCallEnds) {
  struct Case {
    std::string path;
    std::string method;
    bool cancel;
  } cases[] = {
      {"/bytes/10", "GET", false},
      {"/sse", "GET", false},
      {"/sse-forever", "GET", true},
      {"/status/200", "GE T", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Stream s;
    auto request = get(server.url(c.path));
    request.method = c.method;
    s.start(request, "c-withdrawn");
    if (c.cancel) {
      while (s.log->take().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(s.log->callbacks, 1);
      EXPECT_TRUE(cancel_http("c-withdrawn"));
    }
    EXPECT_EQ(s.pending.wait().ok(), c.method == "GET");
    // Registration and withdrawal must balance by the time the reply arrives, also for the row
    // whose method is refused.
    EXPECT_EQ(s.log->callbacks, 0);
  }
}

TEST_F(Commands, SameCallIdTwice) {
  Stream first, second;
  first.start(get(server.url("/sse-forever")), "c-twice");
  while (first.log->take().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Takes over the id while the first call is still running.
  second.start(get(server.url("/sse-forever")), "c-twice");
  while (second.log->take().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Only the later call is reached by id.
  EXPECT_TRUE(cancel_http("c-twice"));
  auto r2 = second.pending.wait();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->stream_stopped, true);
  // Still no reply after 100 ms: the cancel by id did not touch the first call.
  EXPECT_EQ(first.pending.future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The first call is still running and can be stopped by its page only.
  auto channel = first.channel.lock();
  ASSERT_TRUE(channel);
  auto gone = channel->gone_callback();
  channel.reset();
  gone();
  auto r1 = first.pending.wait();
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->stream_stopped, true);
}

TEST_F(Commands, ExecuteHttpCannotBeCancelled) {
  Pending pending;
  // The delayed head keeps the call running while the two cancels below look for it.
  execute_http(get(server.url("/delay-head/200")), pending.done());
  EXPECT_FALSE(cancel_http(""));
  EXPECT_FALSE(cancel_http("anything"));
  EXPECT_EQ(outcome(pending.wait()), "200 OK");
}

}  // namespace
}  // namespace corvantis::http_exec
