// A command's arguments, read key by key from its JSON payload.
#include "platform/platform.h"

namespace corvantis::platform {

namespace {

Result<std::string> read_string(json::Reader& in) { return in.string(); }
Result<bool> read_bool(json::Reader& in) { return in.boolean(); }
Result<std::optional<std::uint64_t>> read_optional_u64(json::Reader& in) { return in.optional_u64(); }

}  // namespace

// For key "paths" and command "join" the text starts "invalid args `paths` for command `join`: ".
Failure Args::invalid(std::string_view key, std::string_view detail) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + std::string(detail));
}

// The pointer leads into the call's own payload, so it must not outlive the call. A key whose
// value is null counts as present.
Result<const nlohmann::json*> Args::value(std::string_view key) const {
  if (call_.payload.bytes)
    return invalid(key, "command " + call_.command + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  const auto& payload = call_.payload.value;
  // On a payload that is not an object, find returns end(), so this too is reported as a missing
  // key.
  auto it = payload.find(key);
  if (it == payload.end())
    return invalid(key, "command " + call_.command + " missing required key " + std::string(key));
  return &*it;
}

Result<std::string> Args::text(std::string_view key) const { return record<std::string>(key, &read_string); }

Result<bool> Args::boolean(std::string_view key) const { return record<bool>(key, &read_bool); }

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
  return record<std::vector<std::string>>(key, [](json::Reader& in) { return json::read_list(in, &read_string); });
}

Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
  // With a bytes payload value() fails before it looks for the key, so there is a failure to take
  // here.
  if (call_.payload.bytes) return value(key).failure();
  const auto& payload = call_.payload.value;
  // A missing key is no error here, unlike in the other readers: it gives an empty optional.
  if (!payload.contains(key)) return std::optional<std::uint64_t>();
  return record<std::optional<std::uint64_t>>(key, &read_optional_u64);
}

// The channel arrives as a text reference. A reference that does not parse is reported under its
// key, like other bad arguments.
Result<std::shared_ptr<Channel>> Args::channel(std::string_view key) const {
  auto reference = text(key);
  if (!reference) return reference.failure();
  auto id = parse_channel_reference(*reference);
  if (!id) return invalid(key, id.error());
  return call_.app->channel(call_, *id);
}

}  // namespace corvantis::platform
