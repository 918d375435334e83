// The HTTP commands of the web interface: plain and streamed sends, and cancelling a page's call.
#include "http_exec/http_exec.h"

#include <new>

#include "base/runtime.h"

namespace corvantis::http_exec {

namespace {
// Page call ids live apart from the agent's "agent|…" keys.
std::string page_key(std::string_view call_id) {
  std::string key = "page|";
  key.append(call_id);
  return key;
}

// The channel a stream call feeds. The executor lets go of it when the call
// ends, and the page-gone callback goes with it.
struct Feed {
  std::shared_ptr<Channel> channel;
  std::uint64_t page_gone = 0;
  ~Feed() {
    if (channel) channel->forget_page_gone(page_gone);
  }
};
}  // namespace

void hand_over(std::size_t argument_bytes, std::function<void()> start) {
  if (argument_bytes > kHandOverBytes) return Runtime::instance().spawn(std::move(start));
  // As on a worker, a call that cannot get its memory fails alone: what it
  // holds (a reply handle among it) answers as `start` is dropped.
  try {
    start();
  } catch (const std::bad_alloc&) {
  }
}

void execute_http(HttpRequest request, Done done) { execute(std::move(request), std::move(done)); }

void execute_http_stream(HttpRequest request, std::string call_id, std::shared_ptr<Channel> on_chunk, Done done) {
  auto registered = register_call(page_key(call_id));
  if (!registered) {
    on_chunk.reset();  // the page sees its channel end at once
    return done(std::move(registered).failure());
  }
  auto [guard, receiver] = std::move(*registered);

  // A page that is gone stops its own stream, not a newer call under its id.
  auto feed = std::make_shared<Feed>();
  if (on_chunk) feed->page_gone = on_chunk->on_page_gone(receiver.canceller());
  feed->channel = std::move(on_chunk);

  StreamControl control;
  control.cancel = std::move(receiver);
  control.on_chunk = [feed = std::move(feed)](HttpStreamChunk chunk) {
    if (feed->channel) feed->channel->send(to_json_text(chunk));  // a lost delivery is no failure
  };
  // The executor has released the channel by now; the entry goes before the reply.
  execute_with(std::move(request), std::move(control),
               [guard = std::make_shared<CallGuard>(std::move(guard)), done = std::move(done)](
                   Result<HttpResponse> result) mutable {
                 guard->reset();
                 done(std::move(result));
               });
}

bool cancel_http(std::string_view call_id) { return cancel_call(page_key(call_id)); }

}  // namespace corvantis::http_exec
