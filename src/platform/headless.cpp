// The headless back end: calls arrive as JSON lines on standard input, as
// local content of the window "main"; replies, events and channel traffic
// leave as JSON lines on standard output. Nothing else goes to standard output.
//
// End of input is the page going away: its streamed calls are cancelled as
// when the window's page goes, the other calls finish, and the loop ends.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <new>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "platform/internal.h"

namespace corvantis::platform {

namespace {

// The longest line read. A request carrying the agent's largest body (70 MiB,
// as base64) fits with room to spare; a longer line is refused, not held.
constexpr std::size_t kMaxLineBytes = 256 * 1024 * 1024;

// One input line, read and decoded on the reader thread: a call to deliver,
// or a refusal to write in its place.
struct Request {
  std::string id = "null";  // the id's own text, or null when it could not be read
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::string> refusal;
};

// The id's own text when the line holds a readable string or number id.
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

class Headless final : public Backend {
 public:
  Result<int> run(App& app) override {
    page_ = std::make_shared<Page>(app.context().window.label, app.context().window.label);
    // The reader may sit in a blocking read when the loop ends; it owns nothing.
    std::thread([this, &app] {
      read_lines([this, &app](Request request) {
        post([this, &app, request = std::move(request)]() mutable { deliver(app, std::move(request)); });
      });
      post([this] {
        input_ended_ = true;
        page_->close();
      });
    }).detach();

    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(queue_mutex_);
        queue_ready_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // A call that cannot get its memory fails alone: its reply handle,
      // dropped on the way out, answers it.
      try {
        task();
      } catch (const std::bad_alloc&) {
      }
      task = nullptr;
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

  // This loop stands for the content of its window: events for every page
  // and those aimed at it are written.
  void event_emitted(std::string_view target, std::string_view event, const std::string& payload_json) override {
    if (!target.empty() && target != page_->window_label() && target != page_->label()) return;
    json::TextWriter head;
    head.begin_object().key("event").string(event).key("payload");
    write_line({head.text(), payload_json, "}"});
  }

  // Every emission is already written once; page listeners add nothing here.
  void deliver_event(const std::shared_ptr<Page>&, std::string_view, std::uint64_t, std::uint64_t,
                     const std::string&) override {}

  void channel_message(const std::shared_ptr<Page>&, const std::shared_ptr<Document>&, std::uint32_t id,
                       std::uint64_t index, std::string json_text) override {
    json::TextWriter head;
    head.begin_object().key("channel").number(std::uint64_t{id}).key("index").number(index).key("message");
    write_line({head.text(), json_text, "}"});
  }

  void channel_end(const std::shared_ptr<Page>&, const std::shared_ptr<Document>&, std::uint32_t id,
                   std::uint64_t index) override {
    json::TextWriter line;
    line.begin_object().key("channel").number(std::uint64_t{id}).key("end").number(index).end_object();
    write_line({line.text()});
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
  // One line at a time, whole, from any thread; the pieces go out as they
  // are, without being joined first.
  void write_line(std::initializer_list<std::string_view> pieces) {
    std::lock_guard lock(out_mutex_);
    for (auto piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // The envelope of a reply: {"id":ID,"ok": or {"id":ID,"error":.
  static std::string reply_head(std::string_view id, bool ok) {
    json::TextWriter head;
    head.begin_object().key("id").raw(id).key(ok ? "ok" : "error");
    return head.take();
  }

  void refuse(std::string_view id, std::string_view message) {
    json::TextWriter value;
    value.string(message);
    write_line({reply_head(id, false), value.text(), "}"});
  }

  // Standard input in large blocks, cut at line feeds; a last line without
  // one counts too. (The stream's getline reads a byte at a time, which
  // dominates on request bodies of many megabytes.) Each line is decoded
  // here, off the main loop.
  static void read_lines(const std::function<void(Request)>& on_line) {
    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    bool discarding = false;  // inside a refused line, up to its line feed
    std::vector<char> block(1 << 16);
    auto take = [&](std::string_view line) {
      if (line.find_first_not_of(" \t\r") != std::string_view::npos) on_line(decode(line));
    };
    auto give_up = [&](const std::string& message) {
      Request refused;
      // What was read so far may still show the id.
      if (auto id = id_text(pending)) refused.id = std::move(*id);
      refused.refusal = message;
      std::string().swap(pending);
      scanned = 0;
      discarding = true;
      on_line(std::move(refused));
    };
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view data(block.data(), static_cast<std::size_t>(n));
      if (discarding) {
        auto end = data.find('\n');
        if (end == std::string_view::npos) continue;
        data.remove_prefix(end + 1);
        discarding = false;
      }
      try {
        pending.append(data);
      } catch (const std::bad_alloc&) {
        give_up("There is not enough memory to read the line");
        continue;
      }
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', std::max(start, scanned))) != std::string::npos; start = end + 1)
        take(std::string_view(pending).substr(start, end - start));
      pending.erase(0, start);
      scanned = pending.size();
      if (pending.size() > kMaxLineBytes)
        give_up("The line is longer than the limit of " + std::to_string(kMaxLineBytes) + " bytes");
    }
    if (!discarding) take(pending);
  }

  void deliver(App& app, Request request) {
    if (request.refusal) return refuse(request.id, *request.refusal);
    Call call;
    call.command = std::move(request.command);
    call.payload.value = std::move(request.args);
    call.window_label = page_->window_label();
    call.local_content = true;
    call.page = page_;
    ++outstanding_;
    call.reply = Reply([this, id = std::move(request.id)](bool ok, std::string json_text) {
      write_line({reply_head(id, ok), json_text, "}"});
      --outstanding_;
      post([] {});  // lets the loop see the count
    });
    app.invoke(std::move(call));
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
