// The streamed answer: NDJSON lines, one per piece of an event-stream body,
// then the final line with the response or the failure.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "web_agent/stream.h"

namespace corvantis::web_agent::detail {

namespace {

// Wraps the value in an object with one key, so the reader tells the kind of line by that key:
// "chunk", "done" or "error". JSON escapes line breaks inside strings, so a newline in the data
// cannot split a line.
std::string line(const char* key, nlohmann::json value) {
  auto text = json::to_text(nlohmann::json{{key, std::move(value)}});
  text += '\n';
  return text;
}

std::string failure_line(std::string_view message) {
  return line("error", {{"code", "request_failed"}, {"message", message}});
}

}  // namespace

LineQueue::LineQueue(asio::any_io_executor consumer) : consumer_(consumer), timer_(consumer) {}

// The cancel is posted because pushes may come from other threads and an asio timer must not be
// used by two threads at once. The captured shared pointer keeps the queue alive until the handler
// has run.
void LineQueue::wake() {
  asio::post(consumer_, [self = shared_from_this()] { self->timer_.cancel(); });
}

void LineQueue::push(std::string text, bool final_line) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    // The first final line wins. If the removal handler has already pushed its failure, a later
    // "done" or failure line is dropped here.
    if (gone_ || broken_ || ended_) return;
    // The final line is exempt from the limit, so a full queue can still tell its reader how the
    // call ended. With bytes_ 10 below kLimit, a 10-byte chunk line fits and an 11-byte one breaks
    // the queue.
    if (!final_line && bytes_ + text.size() > kLimit) {
      // The reader stopped reading: its call ends rather than fill memory.
      broken_ = true;
      cancel = std::move(cancel_);
    } else {
      bytes_ += text.size();
      lines_.push_back(std::move(text));
      ended_ = final_line;
    }
  }
  // Called after the lock is released, because cancelling may lead back into this queue, which
  // locks mutex_ again.
  if (cancel) cancel();
  wake();
}

// Reads the flag under the lock that guards started_. Whoever sets the flag and then gets false
// from started() knows that a later start_unless will see the flag and refuse.
bool LineQueue::start_unless(const std::atomic<bool>& stopping) {
  std::lock_guard lock(mutex_);
  if (stopping.load()) return false;
  started_ = true;
  return true;
}

bool LineQueue::wanted() {
  std::lock_guard lock(mutex_);
  return !gone_ && !broken_ && !ended_;
}

bool LineQueue::started() {
  std::lock_guard lock(mutex_);
  return started_;
}

void LineQueue::reader_gone() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
    cancel = std::move(cancel_);
  }
  if (cancel) cancel();
}

// Testing and storing share one lock, so reader_gone cannot slip in between and miss the
// canceller.
void LineQueue::set_canceller(std::function<void()> cancel) {
  {
    std::lock_guard lock(mutex_);
    if (!gone_ && !broken_) {
      cancel_ = std::move(cancel);
      return;
    }
  }
  // The browser left while the request waited for its permit.
  cancel();
}

void LineQueue::clear_canceller() {
  std::lock_guard lock(mutex_);
  cancel_ = nullptr;
}

void LineQueue::written(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped because the count is unsigned: 50 bytes reported with 30 counted gives 0 instead of
  // wrapping round.
  bytes_ -= std::min(bytes, bytes_);
}

LineQueue::Batch LineQueue::take() {
  std::lock_guard lock(mutex_);
  Batch batch;
  // Empties lines_ but leaves bytes_ alone: lines taken count against the limit until written()
  // reports them.
  batch.lines.swap(lines_);
  batch.end = ended_;
  batch.broken = broken_;
  return batch;
}

Response execute_stream(std::shared_ptr<Agent> agent, std::shared_ptr<Execution> execution, const std::string& origin,
                        http_exec::HttpRequest request, http_exec::CancelReceiver cancel, http_exec::CallGuard guard,
                        Request& incoming) {
  auto queue = std::make_shared<LineQueue>(incoming.executor);
  auto held_guard = std::make_shared<http_exec::CallGuard>(std::move(guard));
  auto held_cancel = std::make_shared<http_exec::CancelReceiver>(std::move(cancel));
  auto stopping = incoming.stopping;
  // Ended while waiting for its permit: the stream ends at once; the permit,
  // when it comes, passes on.
  execution->on_end([queue] { queue->push(failure_line(kRemoved), true); });
  permits(*agent).acquire([agent, execution, queue, stopping, held_guard, held_cancel,
                           request = std::move(request)](bool granted) mutable {
    // start_unless stands last because it marks the queue as started; a refused or removed request
    // never gets that far.
    if (!granted || execution->ended() || !queue->start_unless(*stopping)) {
      if (granted) permits(*agent).release();
      queue->push(failure_line(execution->ended() ? kRemoved : kTurnedOff), true);
      return;
    }
    auto permit = std::make_shared<Permit>(agent);
    // The call's own canceller: a newer call that reuses the id is not touched.
    queue->set_canceller(held_cancel->canceller());
    execution->on_end(held_cancel->canceller());
    http_exec::StreamControl control;
    // Both cancellers are taken before this move, which leaves held_cancel without its receiver.
    control.cancel = std::move(*held_cancel);
    control.on_chunk = [queue](http_exec::HttpStreamChunk chunk) {
      // Spares building JSON nobody will read. push tests the same flags again, since they can
      // change in between.
      if (queue->wanted()) queue->push(line("chunk", http_exec::to_json_value(chunk)));
    };
    http_exec::execute_with(std::move(request), std::move(control),
                            [queue, permit, held_guard, execution](Result<http_exec::HttpResponse> result) {
                              queue->clear_canceller();
                              execution->on_end(nullptr);
                              // The whole body again: not built for a reader that is gone.
                              if (!queue->wanted()) return;
                              std::string last;
                              // Removal is tested before the result, so a call removed while
                              // running reports that even if a response arrived.
                              if (execution->ended())
                                last = failure_line(kRemoved);
                              else if (result)
                                last = line("done", http_exec::to_json_value(*result));
                              else
                                last = failure_line(result.error());
                              queue->push(std::move(last), true);
                            });
  });

  auto response = empty_response(200, &origin, "application/x-ndjson");
  response.stream = std::move(queue);
  return response;
}

}  // namespace corvantis::web_agent::detail
