// The five execution routes: token first, then the body and its limit, then
// strict decoding; the executions share the agent's permits.
#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "grpc_exec/grpc_exec.h"
#include "json/reader.h"
#include "web_agent/stream.h"

namespace corvantis::web_agent::detail {

namespace {

// 70 MiB; the refusal speaks of the 50 MB that pages are told about.
constexpr std::uint64_t kBodyLimit = 73400320;
constexpr std::string_view kNotPaired =
    "This site is not allowed in Corvantis Desktop yet, or it was removed in Settings | Web app.";

// Awaits a call that reports once through a callback on another thread; the
// coroutine resumes on its own executor.
template <class T, class Start>
asio::awaitable<T> from_callback(Start start) {
  auto executor = co_await asio::this_coro::executor;
  // Named, not a temporary of the co_await expression (see detail.h).
  auto initiation = [executor, start = std::move(start)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    start([executor, shared](T value) {
      asio::post(executor, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(initiation, asio::use_awaitable);
}

// The first of racing outcomes reaches `done`; the later ones are dropped.
template <class T>
class FirstOutcome {
 public:
  explicit FirstOutcome(std::function<void(T)> done) : done_(std::move(done)) {}
  bool deliver(T value) {
    if (fired_.exchange(true)) return false;
    done_(std::move(value));
    return true;
  }

 private:
  std::atomic<bool> fired_{false};
  std::function<void(T)> done_;
};

// A permit, or none when the agent was turned off or the execution ended
// while the request waited.
asio::awaitable<std::shared_ptr<Permit>> take_permit(Agent& agent, const Request& request, Execution& execution) {
  // A free permit is taken here and now, with no hop through the loop.
  bool granted = permits(agent).try_acquire();
  if (!granted) granted = co_await from_callback<bool>([&agent, &execution](std::function<void(bool)> done) {
    auto first = std::make_shared<FirstOutcome<bool>>(std::move(done));
    execution.on_end([first] { first->deliver(false); });
    auto& pool = permits(agent);
    // A permit granted after the end passes on to the next waiter.
    pool.acquire([first, &pool](bool given) {
      if (!first->deliver(given) && given) pool.release();
    });
  });
  execution.on_end(nullptr);
  std::shared_ptr<Permit> permit;
  if (granted) permit = std::make_shared<Permit>(agent.shared_from_this());
  if ((request.stopping && request.stopping->load()) || execution.ended()) permit.reset();
  co_return permit;
}

// The executor's result, or the removal's failure as soon as the execution
// ends; the call then runs out unseen, keeping `hold` (its permit) till then.
template <class T, class Run>
asio::awaitable<Result<T>> run_execution(Execution& execution, const std::shared_ptr<Permit>& hold, const Run& run) {
  auto result = co_await from_callback<Result<T>>([&](std::function<void(Result<T>)> done) {
    auto first = std::make_shared<FirstOutcome<Result<T>>>(std::move(done));
    execution.on_end([first] { first->deliver(fail(std::string(kRemoved))); });
    run([first, hold](Result<T> outcome) { first->deliver(std::move(outcome)); });
  });
  execution.on_end(nullptr);
  co_return result;
}

const std::array<json::Field<StreamCancel>, 1> kCancelFields{{{"callId", json::member<&StreamCancel::call_id>, true}}};
const json::RecordSpec<StreamCancel> kCancelSpec{"StreamCancel", kCancelFields, true};

}  // namespace

// "callId" at the level of the request's own keys.
Result<StreamSend> read_stream_send(json::Reader& in) {
  StreamSend send;
  auto call_id = json::read_beside_flattened(in, "StreamSend", "callId", [&send](auto& rest) -> Result<void> {
    auto request = http_exec::read_http_request_flattened(rest);
    if (!request) return std::move(request).failure();
    send.request = std::move(*request);
    return {};
  });
  if (!call_id) return std::move(call_id).failure();
  send.call_id = std::move(*call_id);
  return send;
}

Result<StreamCancel> read_stream_cancel(json::Reader& in) { return json::read_record(in, kCancelSpec); }

namespace {

std::string call_key(const std::string& origin, const std::string& call_id) { return "agent|" + origin + "|" + call_id; }

Response failed(const std::string& origin, const std::string& message) {
  return error(502, &origin, "request_failed", message);
}

Response turned_off(const std::string& origin) {
  auto response = failed(origin, std::string(kTurnedOff));
  response.close = true;
  return response;
}

template <class Record>
Response answer(const std::string& origin, const Result<Record>& result) {
  if (!result) return failed(origin, result.error());
  return json_response(200, &origin, to_json_value(*result));
}

Response bad_request(const std::string& origin, const std::string& why) {
  return error(400, &origin, "bad_request", "Invalid request: " + why);
}

// The body as the route's record: decoded here when it is small, on a worker
// when it is large, so that it holds up no other connection of the agent.
template <class Record>
asio::awaitable<Result<Record>> decode(std::string& body, Result<Record> (*read)(json::Reader&)) {
  auto record = co_await from_callback<Result<Record>>([&body, read](std::function<void(Result<Record>)> done) {
    http_exec::hand_over(body.size(), [&body, read, done = std::move(done)] {
      done(json::from_text<Record>(body, read));
    });
  });
  body.clear();
  co_return record;
}

// Each route below suspends only in straight-line code and returns once at its
// end: GCC 12 mishandles locals that a co_return leaves from nested scopes.

// A route that holds one of the agent's permits while its executor runs.
template <class Record, class Result, class Run>
asio::awaitable<Response> permit_route(Agent& agent, Execution& execution, const std::string& origin,
                                       std::string& body, Request& request,
                                       corvantis::Result<Record> (*read)(json::Reader&), Run run) {
  Response response;
  auto record = co_await decode<Record>(body, read);
  if (!record) {
    response = bad_request(origin, record.error());
  } else {
    auto permit = co_await take_permit(agent, request, execution);
    if (!permit) {
      response = execution.ended() ? failed(origin, std::string(kRemoved)) : turned_off(origin);
    } else {
      auto result = co_await run_execution<Result>(
          execution, permit, [&](std::function<void(corvantis::Result<Result>)> done) {
            run(std::move(*record), std::move(done));
          });
      response = answer(origin, result);
    }
  }
  co_return response;
}

asio::awaitable<Response> grpc_inspect_route(Execution& execution, const std::string& origin, std::string& body) {
  Response response;
  auto record = co_await decode<grpc_exec::ReflectionRequest>(body, grpc_exec::read_reflection_request);
  if (!record) {
    response = bad_request(origin, record.error());
  } else {
    auto result = co_await run_execution<grpc_exec::ReflectionResponse>(
        execution, nullptr, [&record](std::function<void(Result<grpc_exec::ReflectionResponse>)> done) {
          grpc_exec::inspect(std::move(*record), std::move(done));
        });
    response = answer(origin, result);
  }
  co_return response;
}

Response cancel_route(const std::string& origin, const Result<StreamCancel>& record) {
  if (!record) return bad_request(origin, record.error());
  bool cancelled = http_exec::cancel_call(call_key(origin, record->call_id));
  return json_response(200, &origin, {{"cancelled", cancelled}});
}

Response stream_route(std::shared_ptr<Agent> agent, std::shared_ptr<Execution> execution, const std::string& origin,
                      Result<StreamSend>& record, Request& request) {
  if (!record) return bad_request(origin, record.error());
  auto registered = http_exec::register_call(call_key(origin, record->call_id));
  if (!registered) return error(500, &origin, "internal", registered.error());
  auto& [guard, cancel] = *registered;
  return execute_stream(std::move(agent), std::move(execution), origin, std::move(record->request), std::move(cancel),
                        std::move(guard), request);
}

}  // namespace

asio::awaitable<Response> run_route(Route route, const std::shared_ptr<Agent>& agent, const std::string& origin,
                                    const std::string& token, Request& request) {
  Response response;
  std::string body;
  bool read = false;
  auto execution = admit(*agent, origin, token);
  const bool paired = execution != nullptr;
  if (paired) read = co_await request.read_body(body, kBodyLimit);
  if (!paired) {
    response = error(401, &origin, "not_paired", kNotPaired);
  } else if (!read) {
    response = error(413, &origin, "too_large", "The request is larger than the 50 MB the agent accepts.");
    response.close = true;
  } else if (route == Route::execute) {
    response = co_await permit_route<http_exec::HttpRequest, http_exec::HttpResponse>(
        *agent, *execution, origin, body, request, http_exec::read_http_request, &http_exec::execute);
  } else if (route == Route::grpc_execute) {
    response = co_await permit_route<grpc_exec::GrpcRequest, grpc_exec::GrpcResponse>(
        *agent, *execution, origin, body, request, grpc_exec::read_grpc_request, &grpc_exec::execute);
  } else if (route == Route::grpc_inspect) {
    response = co_await grpc_inspect_route(*execution, origin, body);
  } else if (route == Route::cancel_stream) {
    auto record = co_await decode<StreamCancel>(body, read_stream_cancel);
    response = cancel_route(origin, record);
  } else {
    auto record = co_await decode<StreamSend>(body, read_stream_send);
    response = stream_route(agent, execution, origin, record, request);
  }
  co_return response;
}

}  // namespace corvantis::web_agent::detail
