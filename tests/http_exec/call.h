// Runs one call to its end and hands back what the executor completed with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "http_exec/http_exec.h"
#include "text/base64.h"

namespace corvantis::http_exec::testing {

// Time-outs here only keep a broken call from hanging the suite.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

struct Pending {
  std::shared_ptr<std::promise<Result<HttpResponse>>> promise = std::make_shared<std::promise<Result<HttpResponse>>>();
  std::future<Result<HttpResponse>> future = promise->get_future();
  Done done() {
    return [p = promise](Result<HttpResponse> r) { p->set_value(std::move(r)); };
  }
  Result<HttpResponse> wait() {
    if (future.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "call did not complete";
      return fail("hung");
    }
    return future.get();
  }
};

inline Result<HttpResponse> run(HttpRequest request, std::optional<StreamControl> control = std::nullopt) {
  Pending pending;
  execute_with(std::move(request), std::move(control), pending.done());
  return pending.wait();
}

inline HttpRequest get(std::string url) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

inline std::string body_of(const HttpResponse& r) { return text::base64_decode(r.body_base64).value_or("<bad base64>"); }

inline std::string outcome(const Result<HttpResponse>& r) { return r.ok() ? status_text(r->status_code) : r.error(); }

// Pieces received by a chunk callback, safe to read after the call ended.
struct Pieces {
  std::mutex mutex;
  std::vector<HttpStreamChunk> chunks;
  std::string joined() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto& c : chunks) out += text::base64_decode(c.body_base64).value_or("<bad>");
    return out;
  }
};

inline StreamControl collect(const std::shared_ptr<Pieces>& pieces, CancelReceiver cancel) {
  StreamControl control;
  control.cancel = std::move(cancel);
  control.on_chunk = [pieces](HttpStreamChunk chunk) {
    std::lock_guard lock(pieces->mutex);
    pieces->chunks.push_back(std::move(chunk));
  };
  return control;
}

}  // namespace corvantis::http_exec::testing
