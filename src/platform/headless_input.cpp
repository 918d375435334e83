// The headless input: lines cut from standard input and decoded into calls.
#include <algorithm>
#include <new>

#include "json/reader.h"
#include "platform/detail.h"

namespace corvantis::platform::headless {

std::optional<std::string> id_text(std::string_view line) {
  auto text = json::member_text(line, "id");
  if (!text) return std::nullopt;
  auto id = json::parse_value(*text);
  if (!id || !(id->is_string() || id->is_number())) return std::nullopt;
  return std::string(*text);
}

Request decode(std::string_view line) {
  Request request;
  auto refuse = [&](std::string_view message) {
    request.refusal = message;
    return std::move(request);
  };
  try {
    if (auto id = id_text(line)) request.id = std::move(*id);
    auto parsed = json::parse_value(line);
    if (!parsed) return refuse("The line is not valid JSON");
    if (!parsed->is_object()) return refuse("The line is not a JSON object");
    auto id = parsed->find("id");
    if (id == parsed->end() || !(id->is_string() || id->is_number()))
      return refuse("The request needs an \"id\" that is a string or a number");
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return refuse("The request needs a \"cmd\" string");
    request.command = std::move(cmd->get_ref<std::string&>());
    if (auto args = parsed->find("args"); args != parsed->end()) request.args = std::move(*args);
    return request;
  } catch (const std::bad_alloc&) {
    request.args = nullptr;
    return refuse("There is not enough memory to read the line");
  }
}

void LineReader::feed(std::string_view data, const std::function<void(Request)>& on_line) {
  if (discarding_) {
    auto end = data.find('\n');
    if (end == std::string_view::npos) return;
    data.remove_prefix(end + 1);
    discarding_ = false;
  }
  try {
    pending_.append(data);
  } catch (const std::bad_alloc&) {
    return give_up("There is not enough memory to read the line", on_line);
  }
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', std::max(start, scanned_))) != std::string::npos; start = end + 1) {
    std::string_view line = std::string_view(pending_).substr(start, end - start);
    // Its line feed may come in the very read that takes it past the limit.
    if (line.size() > kMaxLineBytes)
      on_line(refusal(line, too_long()));
    else
      take(line, on_line);
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
  if (pending_.size() > kMaxLineBytes) give_up(too_long(), on_line);
}

void LineReader::finish(const std::function<void(Request)>& on_line) {
  if (!discarding_) take(pending_, on_line);
  std::string().swap(pending_);
}

void LineReader::take(std::string_view line, const std::function<void(Request)>& on_line) {
  if (line.find_first_not_of(" \t\r") != std::string_view::npos) on_line(decode(line));
}

std::string LineReader::too_long() {
  return "The line is longer than the limit of " + std::to_string(kMaxLineBytes) + " bytes";
}

Request LineReader::refusal(std::string_view line, std::string message) {
  Request refused;
  if (auto id = id_text(line)) refused.id = std::move(*id);
  refused.refusal = std::move(message);
  return refused;
}

void LineReader::give_up(std::string message, const std::function<void(Request)>& on_line) {
  Request refused = refusal(pending_, std::move(message));
  std::string().swap(pending_);
  scanned_ = 0;
  discarding_ = true;
  on_line(std::move(refused));
}

}  // namespace corvantis::platform::headless
