// ModelPeer: a local language-model server on 127.0.0.1 for tests, speaking
// the OpenAI-style HTTP interface under "/v1": "models" and
// "chat/completions". Each chat request takes the next scripted reply (the
// last one repeats), and every request body is kept so tests compare the
// exact bytes a client sent.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace corvantis::test {

struct ModelReply {
  int status = 200;
  std::string body;  // sent as it is: JSON or anything else
  int delay_ms = 0;  // before the head
  bool hang_up = false;  // close without answering
};

// A chat completion answer: {"choices":[{"message":{"content":TEXT,…}}],"model":MODEL}.
std::string completion(std::string_view text, std::string_view model = "peer-model");
// A chat completion answer of exactly `size` bytes (its content padded with "x").
std::string completion_of_size(std::size_t size);
// An error answer {"error":{"message":MESSAGE}}.
std::string error_answer(std::string_view message);

class ModelPeer {
 public:
  ModelPeer();
  // "http://127.0.0.1:PORT/v1".
  std::string base_url() const;
  std::uint16_t port() const { return server_.port(); }

  void script_chat(std::vector<ModelReply> replies);
  void script_models(ModelReply reply);

  // The bodies of the chat requests received, in order.
  std::vector<std::string> chat_bodies() const;
  // Every request received, on any path.
  std::vector<Request> requests() const { return server_.requests(); }
  std::vector<Request> wait_for_requests(std::size_t n) const {
    return server_.wait_for_requests(n, std::chrono::seconds(60));
  }

 private:
  ModelReply next_chat();
  static void answer(Exchange& ex, const ModelReply& reply);

  mutable std::mutex mutex_;
  std::vector<ModelReply> chat_;
  std::size_t next_ = 0;
  ModelReply models_;
  LoopbackHttpServer server_;  // last: stopped before the script goes
};

}  // namespace corvantis::test
