// The local model's records: the chat request read, the answer written.
#include <array>

#include "json/reader.h"
#include "json/writer.h"
#include "local_model/local_model.h"

namespace corvantis::local_model {

namespace {

const std::array<json::Field<LocalModelChat>, 6> kChatFields{{
    {"baseUrl", json::member<&LocalModelChat::base_url>, true},
    {"model", json::member<&LocalModelChat::model>, true},
    {"system", json::member<&LocalModelChat::system>, false},
    {"prompt", json::member<&LocalModelChat::prompt>, true},
    {"json", json::member<&LocalModelChat::json>, false},
    {"jsonSchema", json::member<&LocalModelChat::json_schema>, false},
}};
const json::RecordSpec<LocalModelChat> kChatSpec{"LocalModelChat", kChatFields, true};

}  // namespace

Result<LocalModelChat> read_local_model_chat(json::Reader& in) { return json::read_record(in, kChatSpec); }

std::string to_json_text(const LocalModelAnswer& answer) {
  json::TextWriter out;
  out.begin_object().key("text").string(answer.text).key("model").string(answer.model).end_object();
  return out.take();
}

}  // namespace corvantis::local_model
