/*
 * Turns a named call from the page into work in one of the program's modules and the module's
 * result into JSON text. A table row gives the handler and where it runs; the handler decodes its
 * arguments, rejects the call at the first one that fails, and otherwise starts the work with a
 * completion that holds its own copy of the reply. Quick commands answer before dispatch returns,
 * the others later through that completion. Running out of memory is caught both around the
 * handler and around the encoding, so it costs one call.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <new>
#include <type_traits>

#include "app/install_source.h"
#include "base/runtime.h"
#include "folder_sync/folder_sync.h"
#include "grpc_exec/grpc_exec.h"
#include "http_exec/http_exec.h"
#include "json/writer.h"
#include "local_model/local_model.h"
#include "oauth2_loopback/oauth2_loopback.h"
#include "web_agent/web_agent.h"

namespace corvantis::app {

namespace {

using platform::Call;

// An absent text becomes JSON null, while an empty one is still a quoted string, so the page can
// tell the two apart.
std::string text_reply(const std::optional<std::string>& text) {
  if (!text) return "null";
  std::string out;
  json::append_quoted(out, *text);
  return out;
}

void resolve(const platform::Reply& reply, std::string text) { reply.resolve(std::move(text)); }
// The overload reply_with picks when the encoder returns pieces: they are moved on one by one, so
// that a large body is not joined into one string here.
void resolve(const platform::Reply& reply, http_exec::TextPieces text) {
  reply.resolve_pieces(std::move(text.head), std::move(text.body), std::move(text.tail));
}

// The completion of a call that answers with `encode`'s JSON text of the
// value, or refuses with the failure's sentence. A reply that cannot be
// encoded fails its call alone, never the thread that completes it.
template <class T, class Encode>
std::function<void(Result<T>)> reply_with(const platform::Reply& reply, Encode encode) {
  // Reply and encoder are captured by value, because the completion may run after the handler has
  // returned and its Call is gone.
  return [reply, encode](Result<T> value) {
    if (!value) return reply.reject_message(value.error());
    try {
      // A Result<void> has no value to pass on, so its encoder takes no argument.
      if constexpr (std::is_void_v<T>)
        resolve(reply, encode());
      else
        resolve(reply, encode(std::move(*value)));
    } catch (const std::bad_alloc&) {
      // Only a failed allocation is turned into a refusal; other exceptions leave the completion.
      reply.reject_for_memory();
    }
  };
}

// Takes the response by rvalue so that the encoder can take over its body instead of copying it.
http_exec::Done http_reply(const platform::Reply& reply) {
  return reply_with<http_exec::HttpResponse>(
      reply, [](http_exec::HttpResponse&& response) { return http_exec::to_json_text_pieces(std::move(response)); });
}

// Returning here does not mean the call is answered: execute_http gets the completion and the
// reply goes out through it. The other handlers that pass on a completion work the same way.
void run_execute_http(Call& call) {
  Args args(call);
  auto request = args.record("request", &http_exec::read_http_request);
  if (!request) return call.reply.reject_message(request.error());
  http_exec::execute_http(std::move(*request), http_reply(call.reply));
}

// Arguments are decoded one after another and the first failure is the one reported: with both
// callId and onChunk wrong, the page hears about callId. Nothing is sent before all three have
// decoded.
void run_execute_http_stream(Call& call) {
  Args args(call);
  auto request = args.record("request", &http_exec::read_http_request);
  if (!request) return call.reply.reject_message(request.error());
  auto call_id = args.text("callId");
  if (!call_id) return call.reply.reject_message(call_id.error());
  auto channel = args.channel("onChunk");
  if (!channel) return call.reply.reject_message(channel.error());
  http_exec::execute_http_stream(std::move(*request), std::move(*call_id), std::move(*channel), http_reply(call.reply));
}

void run_cancel_http(Call& call) {
  auto call_id = Args(call).text("callId");
  if (!call_id) return call.reply.reject_message(call_id.error());
  // The outcome of the cancelling is the answer itself, so a false is a normal reply and not a
  // refusal.
  call.reply.resolve(http_exec::cancel_http(*call_id) ? "true" : "false");
}

// The response type must be named by the caller, as it cannot be deduced from the reply; it also
// selects the to_json_text overload.
template <class Response>
std::function<void(Result<Response>)> grpc_reply(const platform::Reply& reply) {
  return reply_with<Response>(reply, [](const Response& response) { return grpc_exec::to_json_text(response); });
}

void run_execute_grpc(Call& call) {
  auto request = Args(call).record("request", &grpc_exec::read_grpc_request);
  if (!request) return call.reply.reject_message(request.error());
  grpc_exec::execute_grpc(std::move(*request), grpc_reply<grpc_exec::GrpcResponse>(call.reply));
}

void run_inspect_grpc_reflection(Call& call) {
  auto request = Args(call).record("request", &grpc_exec::read_reflection_request);
  if (!request) return call.reply.reject_message(request.error());
  grpc_exec::inspect_grpc_reflection(std::move(*request), grpc_reply<grpc_exec::ReflectionResponse>(call.reply));
}

void run_oauth2_authorize(Call& call) {
  Args args(call);
  auto authorization_url = args.text("authorizationUrl");
  if (!authorization_url) return call.reply.reject_message(authorization_url.error());
  auto callback_url = args.text("callbackUrl");
  if (!callback_url) return call.reply.reject_message(callback_url.error());
  auto timeout_ms = args.optional_u64("timeoutMs");
  // Refuses a timeout that fails to decode. What is handed on below is the decoder's own value, so
  // a timeout left out is for oauth2_authorize to deal with.
  if (!timeout_ms) return call.reply.reject_message(timeout_ms.error());
  auto encode = [](const oauth2_loopback::QueryParameters& parameters) {
    return oauth2_loopback::to_json_text(parameters);
  };
  oauth2_loopback::oauth2_authorize(call.app, std::move(*authorization_url), std::move(*callback_url), *timeout_ms,
                                    reply_with<oauth2_loopback::QueryParameters>(call.reply, encode));
}

void run_local_model_list(Call& call) {
  auto base_url = Args(call).text("baseUrl");
  if (!base_url) return call.reply.reject_message(base_url.error());
  // Writes the ids in the order received; no models give an empty array, not null.
  auto encode = [](const std::vector<std::string>& ids) {
    json::TextWriter out;
    out.begin_array();
    for (const auto& id : ids) out.string(id);
    return out.end_array().take();
  };
  local_model::local_model_list(std::move(*base_url), reply_with<std::vector<std::string>>(call.reply, encode));
}

void run_local_model_chat(Call& call) {
  auto request = Args(call).record("request", &local_model::read_local_model_chat);
  if (!request) return call.reply.reject_message(request.error());
  auto encode = [](const local_model::LocalModelAnswer& answer) { return local_model::to_json_text(answer); };
  local_model::local_model_chat(std::move(*request), reply_with<local_model::LocalModelAnswer>(call.reply, encode));
}

// For commands that succeed without a value: the page gets null, and a failure still arrives as a
// refusal with its sentence.
std::function<void(Result<void>)> null_reply(const platform::Reply& reply) {
  return reply_with<void>(reply, [] { return std::string("null"); });
}

void run_folder_sync_list(Call& call) {
  Args args(call);
  auto root = args.text("root");
  if (!root) return call.reply.reject_message(root.error());
  auto dir = args.text("dir");
  if (!dir) return call.reply.reject_message(dir.error());
  folder_sync::folder_sync_list(std::move(*root), std::move(*dir),
                                reply_with<std::vector<folder_sync::FolderFile>>(
                                    call.reply, [](auto files) { return folder_sync::to_json_text(std::move(files)); }));
}

void run_folder_sync_read(Call& call) {
  Args args(call);
  auto root = args.text("root");
  if (!root) return call.reply.reject_message(root.error());
  auto path = args.text("path");
  if (!path) return call.reply.reject_message(path.error());
  // The result has two levels: a failure rejects the call, while a success without a text resolves
  // to null through text_reply.
  folder_sync::folder_sync_read(std::move(*root), std::move(*path),
                                reply_with<std::optional<std::string>>(call.reply, &text_reply));
}

void run_folder_sync_write(Call& call) {
  Args args(call);
  auto root = args.text("root");
  if (!root) return call.reply.reject_message(root.error());
  auto path = args.text("path");
  if (!path) return call.reply.reject_message(path.error());
  // All three arguments are decoded before the write starts, so a bad content leaves the folder
  // untouched.
  auto content = args.text("content");
  if (!content) return call.reply.reject_message(content.error());
  folder_sync::folder_sync_write(std::move(*root), std::move(*path), std::move(*content), null_reply(call.reply));
}

void run_folder_sync_remove(Call& call) {
  Args args(call);
  auto root = args.text("root");
  if (!root) return call.reply.reject_message(root.error());
  auto path = args.text("path");
  if (!path) return call.reply.reject_message(path.error());
  folder_sync::folder_sync_remove(std::move(*root), std::move(*path), null_reply(call.reply));
}

void run_folder_sync_device_name(Call& call) { call.reply.resolve(text_reply(folder_sync::folder_sync_device_name())); }

void run_install_source(Call& call) { call.reply.resolve(text_reply(install_source())); }

// The agent is application state from the setup step on; without it (a
// program built without the setup step) its commands have nothing to act on.
std::shared_ptr<web_agent::Agent> agent_of(Call& call) {
  // Covers both a call without an application and an application without the agent. On null the
  // refusal has already been sent, so callers just return and must not reply again.
  auto agent = call.app ? call.app->state<web_agent::Agent>() : nullptr;
  if (!agent) call.reply.reject_message("The browser agent is not available.");
  return agent;
}

void run_web_agent_status(Call& call) {
  if (auto agent = agent_of(call)) call.reply.resolve(web_agent::to_json_text(agent->status()));
}

void run_web_agent_set_enabled(Call& call) {
  // The agent is looked up before the arguments, so without one the page hears that and not a
  // complaint about its arguments.
  auto agent = agent_of(call);
  if (!agent) return;
  auto enabled = Args(call).boolean("enabled");
  if (!enabled) return call.reply.reject_message(enabled.error());
  call.reply.resolve(web_agent::to_json_text(agent->set_enabled(*enabled)));
}

void run_web_agent_answer_pairing(Call& call) {
  auto agent = agent_of(call);
  if (!agent) return;
  Args args(call);
  auto id = args.text("id");
  if (!id) return call.reply.reject_message(id.error());
  auto approve = args.boolean("approve");
  if (!approve) return call.reply.reject_message(approve.error());
  // Passes on the agent's own error when it refuses the answer; otherwise there is nothing to
  // report but null.
  auto answered = agent->answer_pairing(*id, *approve);
  if (!answered) return call.reply.reject_message(answered.error());
  call.reply.resolve("null");
}

void run_web_agent_revoke(Call& call) {
  auto agent = agent_of(call);
  if (!agent) return;
  auto origin = Args(call).text("origin");
  if (!origin) return call.reply.reject_message(origin.error());
  agent->revoke_origin(*origin);
  // Read after the revocation, so the reply shows the state the page should now display.
  call.reply.resolve(web_agent::to_json_text(agent->status()));
}

void run_web_agent_set_extra_origins(Call& call) {
  auto agent = agent_of(call);
  if (!agent) return;
  auto origins = Args(call).texts("origins");
  if (!origins) return call.reply.reject_message(origins.error());
  // A refused list ends the call with the agent's error; the status is sent only after the origins
  // were accepted.
  auto stored = agent->set_extra_origins(*origins);
  if (!stored) return call.reply.reject_message(stored.error());
  call.reply.resolve(web_agent::to_json_text(agent->status()));
}

// How much text a JSON value holds, counted no further than `bound`: enough
// to tell a small request from one whose decoding takes a while.
std::size_t text_weight(const nlohmann::json& value, std::size_t bound) {
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  // Numbers, booleans and null count as a flat 8, near enough for an estimate.
  if (!value.is_structured()) return 8;
  std::size_t total = 0;
  // Stops once the total has passed the bound, so the result may exceed it and tells no more than
  // "larger". The 1 added per element makes a long array of empty strings count too.
  for (auto it = value.begin(); it != value.end() && total <= bound; ++it) {
    if (value.is_object()) total += it.key().size();
    // The child gets what is left of the bound; min keeps the unsigned subtraction from wrapping.
    // With bound 10, {"a":"hello","b":[1,2]} reaches 7 after "a" and 8 with the key "b"; the
    // array, given 2, stops after its first number at 9, and the total is 18.
    total += text_weight(*it, bound - std::min(total, bound)) + 1;
  }
  return total;
}

std::size_t payload_weight(const platform::Payload& payload) {
  // Raw bytes have a known size; a JSON value is walked only as far as the engine's hand-over
  // limit.
  return payload.bytes ? payload.bytes->size() : text_weight(payload.value, http_exec::kHandOverBytes);
}

using Runs = Command::Runs;

// An inline_call row runs on the thread that called dispatch and holds it until the handler
// returns, so work that may wait belongs in a task row. Names must be unique, as the first match
// is taken.
constexpr Command kCommands[] = {
    {"execute_http", Runs::http, &run_execute_http},
    {"execute_http_stream", Runs::http, &run_execute_http_stream},
    {"cancel_http", Runs::inline_call, &run_cancel_http},
    {"execute_grpc", Runs::task, &run_execute_grpc},
    {"inspect_grpc_reflection", Runs::task, &run_inspect_grpc_reflection},
    {"oauth2_authorize", Runs::task, &run_oauth2_authorize},
    {"local_model_list", Runs::task, &run_local_model_list},
    {"local_model_chat", Runs::task, &run_local_model_chat},
    {"folder_sync_list", Runs::task, &run_folder_sync_list},
    {"folder_sync_read", Runs::task, &run_folder_sync_read},
    {"folder_sync_write", Runs::task, &run_folder_sync_write},
    {"folder_sync_remove", Runs::task, &run_folder_sync_remove},
    {"folder_sync_device_name", Runs::inline_call, &run_folder_sync_device_name},
    {"web_agent_status", Runs::inline_call, &run_web_agent_status},
    {"web_agent_set_enabled", Runs::task, &run_web_agent_set_enabled},
    {"web_agent_answer_pairing", Runs::inline_call, &run_web_agent_answer_pairing},
    {"web_agent_revoke", Runs::inline_call, &run_web_agent_revoke},
    {"web_agent_set_extra_origins", Runs::inline_call, &run_web_agent_set_extra_origins},
    {"install_source", Runs::inline_call, &run_install_source},
};

// A command that cannot get the memory it needs (decoding its arguments,
// starting its work) fails alone, with the sentence that says so.
void run_alone(void (*run)(Call&), Call& call) {
  try {
    // The handlers move decoded arguments along but leave call.reply in place, so it can still
    // carry the refusal below.
    run(call);
  } catch (const std::bad_alloc&) {
    call.reply.reject_for_memory();
  }
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

bool dispatch(Call& call) {
  auto found = std::find_if(std::begin(kCommands), std::end(kCommands),
                            [&](const Command& c) { return c.name == call.command; });
  // The call has not been touched yet, so the caller can still answer it or pass it on.
  if (found == std::end(kCommands)) return false;
  if (found->runs == Runs::inline_call) {
    run_alone(found->run, call);
    return true;
  }
  bool http = found->runs == Runs::http;
  // Measured before the call is moved into the closure below, which would leave an empty payload
  // to weigh. Task rows skip the walk, as their weight is not used.
  std::size_t weight = http ? payload_weight(call.payload) : 0;
  // The call moves on: its payload may be a large request body.
  auto body = [call = std::move(call), run = found->run]() mutable { run_alone(run, call); };
  if (http)
    http_exec::hand_over(weight, std::move(body));
  else
    Runtime::instance().spawn(std::move(body));
  // Says the call was taken, not that it is finished. The caller's Call has been moved from and
  // must not be used for a reply.
  return true;
}

}  // namespace corvantis::app
