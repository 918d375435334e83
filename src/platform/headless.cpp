// The headless back end: calls arrive as JSON lines on standard input, as
// local content of the window "main"; replies, events and channel traffic
// leave as JSON lines on standard output. Nothing else goes to standard output.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "platform/internal.h"

namespace corvantis::platform {

namespace {

class Headless final : public Backend {
 public:
  Result<int> run(App& app) override {
    page_ = std::make_shared<Page>(app.context().window.label, app.context().window.label);
    // The reader may sit in a blocking read when the loop ends; it owns nothing.
    std::thread([this, &app] {
      read_lines([this, &app](std::string line) {
        post([this, &app, line = std::move(line)] { handle_line(app, line); });
      });
      post([this] { input_ended_ = true; });
    }).detach();

    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(queue_mutex_);
        queue_ready_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      if (status_) break;
      if (input_ended_ && outstanding_.load() == 0) break;
    }
    flush();
    page_->close();
    return status_.value_or(0);
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(task));
    }
    queue_ready_.notify_one();
  }

  void quit(int status) override {
    post([this, status] { status_ = status; });
  }

  void event_emitted(std::string_view event, const std::string& payload_json) override {
    std::string line = R"({"event":)" + to_text(std::string(event)) + R"(,"payload":)" + payload_json + "}";
    write(line);
  }

  // Every emission is already written once; page listeners add nothing here.
  void deliver_event(const std::shared_ptr<Page>&, std::string_view, std::uint64_t, std::uint64_t,
                     const std::string&) override {}

  void channel_message(const std::shared_ptr<Page>&, const std::shared_ptr<Document>&, std::uint32_t id,
                       std::uint64_t index, std::string json_text) override {
    write(R"({"channel":)" + std::to_string(id) + R"(,"index":)" + std::to_string(index) + R"(,"message":)" +
          json_text + "}");
  }

  void channel_end(const std::shared_ptr<Page>&, const std::shared_ptr<Document>&, std::uint32_t id,
                   std::uint64_t index) override {
    write(R"({"channel":)" + std::to_string(id) + R"(,"end":)" + std::to_string(index) + "}");
  }

  std::vector<std::string> window_labels() override { return {}; }
  void bring_forward(std::string_view) override {}

  Result<nlohmann::json> window_command(std::string_view group, std::string_view command,
                                        const nlohmann::json&) override {
    if (group == "webview" && command == "get_all_webviews") return nlohmann::json::array();
    if (group == "window" && command == "get_all_windows") return nlohmann::json::array();
    return fail("window not found");
  }

  void flush() override {
    std::lock_guard lock(out_mutex_);
    std::fflush(stdout);
  }

 private:
  // One line at a time, whole, from any thread.
  void write(const std::string& line) {
    std::lock_guard lock(out_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // Standard input in large blocks, cut at line feeds; a last line without
  // one counts too. (The stream's getline reads a byte at a time, which
  // dominates on request bodies of many megabytes.)
  static void read_lines(const std::function<void(std::string)>& on_line) {
    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    std::vector<char> block(1 << 16);
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(block.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', std::max(start, scanned))) != std::string::npos; start = end + 1)
        on_line(pending.substr(start, end - start));
      pending.erase(0, start);
      scanned = pending.size();
    }
    if (!pending.empty()) on_line(std::move(pending));
  }

  void handle_line(App& app, const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto parsed = json::parse_value(line);
    if (!parsed) return refuse(nullptr, "The line is not valid JSON");
    nlohmann::json& request = *parsed;
    if (!request.is_object()) return refuse(nullptr, "The line is not a JSON object");
    auto id = request.find("id");
    if (id == request.end() || !(id->is_string() || id->is_number()))
      return refuse(nullptr, "The request needs an \"id\" that is a string or a number");
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) return refuse(*id, "The request needs a \"cmd\" string");

    Call call;
    call.command = cmd->get<std::string>();
    if (auto args = request.find("args"); args != request.end()) call.payload.value = std::move(*args);
    call.window_label = page_->window_label();
    call.local_content = true;
    call.page = page_;
    ++outstanding_;
    call.reply = Reply([this, id = id->dump()](bool ok, std::string json_text) {
      write(R"({"id":)" + id + (ok ? R"(,"ok":)" : R"(,"error":)") + json_text + "}");
      --outstanding_;
      post([] {});  // lets the loop see the count
    });
    app.invoke(std::move(call));
  }

  void refuse(const nlohmann::json& id, std::string_view message) {
    write(R"({"id":)" + id.dump() + R"(,"error":)" + to_text(std::string(message)) + "}");
  }

  std::shared_ptr<Page> page_;
  std::mutex out_mutex_;
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::function<void()>> queue_;
  std::atomic<int> outstanding_{0};
  bool input_ended_ = false;
  std::optional<int> status_;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<Headless>(); }

}  // namespace corvantis::platform
