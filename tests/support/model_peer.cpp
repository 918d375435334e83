/*
 * Serves scripted model replies over a local HTTP server and builds the JSON bodies such replies
 * carry. Each handler copies its reply under the mutex and releases it before answering, so a
 * delayed reply doesn't block a test that is setting a new script. Chat replies advance through a
 * list, while the models reply stays the same until it is replaced.
 */
#include "support/model_peer.h"

#include <nlohmann/json.hpp>

namespace corvantis::test {

std::string completion(std::string_view text, std::string_view model) {
  using nlohmann::json;
  // dump() throws on invalid UTF-8, so the text must be valid UTF-8.
  json message = json::object({{"role", "assistant"}, {"content", text}});
  json choice = json::object({{"index", 0}, {"message", message}});
  return json::object({{"choices", json::array({choice})}, {"model", model}}).dump();
}

std::string completion_of_size(std::size_t size) {
  // The envelope around an empty text is measured first, then filled with "x", which JSON never
  // escapes, so each one adds exactly one byte. The default envelope is 90 bytes, so a size of 100
  // gives ten. The size must be at least the envelope's.
  std::string empty = completion("");
  return completion(std::string(size - empty.size(), 'x'));
}

std::string error_answer(std::string_view message) {
  using nlohmann::json;
  return json::object({{"error", json::object({{"message", message}})}}).dump();
}

ModelPeer::ModelPeer() {
  chat_.push_back({200, completion("hello"), 0, false});
  models_ = {200, R"({"object":"list","data":[{"id":"peer-model","object":"model"}]})", 0, false};
  server_.on("/v1/chat/completions", [this](Exchange& ex) { answer(ex, next_chat()); });
  server_.on("/v1/models", [this](Exchange& ex) {
    ModelReply reply;
    {
      std::lock_guard lock(mutex_);
      reply = models_;
    }
    answer(ex, reply);
  });
}

std::string ModelPeer::base_url() const { return server_.url("/v1"); }

void ModelPeer::script_chat(std::vector<ModelReply> replies) {
  std::lock_guard lock(mutex_);
  chat_ = std::move(replies);
  // A new script starts from its first reply, however many requests came before.
  next_ = 0;
}

void ModelPeer::script_models(ModelReply reply) {
  std::lock_guard lock(mutex_);
  models_ = std::move(reply);
}

ModelReply ModelPeer::next_chat() {
  std::lock_guard lock(mutex_);
  // The index stops at the last entry: with two replies, calls take 0, 1, 1 and so on. The script
  // must hold at least one reply.
  const ModelReply& reply = chat_[std::min(next_, chat_.size() - 1)];
  ++next_;
  return reply;
}

std::vector<std::string> ModelPeer::chat_bodies() const {
  std::vector<std::string> bodies;
  for (const auto& request : server_.requests())
    if (request.path() == "/v1/chat/completions") bodies.push_back(request.body);
  return bodies;
}

void ModelPeer::answer(Exchange& ex, const ModelReply& reply) {
  // A sleep that returns false ends the exchange with no answer.
  if (reply.delay_ms > 0 && !ex.sleep(reply.delay_ms)) return;
  if (reply.hang_up) return ex.close();
  ex.respond(reply.status, standard_reason(reply.status), {{"Content-Type", "application/json"}}, reply.body);
}

}  // namespace corvantis::test
