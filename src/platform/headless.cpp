// The headless back end: calls arrive as JSON lines on standard input, as
// local content of the window "main"; replies, events and channel traffic
// leave as JSON lines on standard output. Nothing else goes to standard output.
//
// End of input is the page going away: its streamed calls are cancelled as
// when the window's page goes, the other calls finish, and the loop ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

#include "platform/detail.h"

namespace corvantis::platform {

namespace {

using headless::LineReader;
using headless::Request;

// One thread reads the input, decodes and delivers each call, and runs the
// tasks posted to the main thread; replies are written from wherever their
// result is made.
class Headless final : public Backend {
 public:
  Headless() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Headless() override {
    if (wake_ >= 0) ::close(wake_);
  }

  Result<int> run(App& app) override {
    if (wake_ < 0) return fail(std::string("the headless loop could not start: ") + std::strerror(errno));
    page_ = std::make_shared<Page>(app.context().window.label, app.context().window.label);
    // Large pipes carry a reply of many megabytes in fewer turns; where the
    // ends are not pipes this fails and changes nothing.
    ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeBytes);
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeBytes);

    LineReader lines;
    auto on_line = [this, &app](Request request) { guarded([&] { deliver(app, std::move(request)); }); };
    // Left unset: a read touches only the pages it fills.
    auto block = std::make_unique_for_overwrite<char[]>(kPipeBytes);
    bool input_open = true;
    for (;;) {
      run_posted();
      if (status_) break;
      if (!input_open && outstanding_.load() == 0) break;
      pollfd fds[2] = {{wake_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (::poll(fds, input_open ? 2 : 1, -1) < 0) continue;  // EINTR
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto drained = ::read(wake_, &count, sizeof count);
      }
      if (!input_open || fds[1].revents == 0) continue;
      ssize_t n = ::read(STDIN_FILENO, block.get(), kPipeBytes);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        lines.feed(std::string_view(block.get(), static_cast<std::size_t>(n)), on_line);
        continue;
      }
      // End of input is the page going away.
      lines.finish(on_line);
      input_open = false;
      input_ended_ = true;
      page_->close();
    }
    page_->close();
    return status_.value_or(0);
  }

  void post(std::function<void()> task) override {
    bool was_empty;
    {
      std::lock_guard lock(queue_mutex_);
      was_empty = queue_.empty();
      queue_.push_back(std::move(task));
    }
    if (was_empty) wake();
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
  bool delivers_to_page_listeners() const override { return false; }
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

 private:
  // Pipes of this size where the system allows it (its default upper limit).
  static constexpr int kPipeBytes = 1 << 20;

  // A call that cannot get its memory fails alone: its reply handle, dropped
  // on the way out, answers it.
  template <class Work>
  static void guarded(Work&& work) {
    try {
      work();
    } catch (const std::bad_alloc&) {
    }
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  }

  void run_posted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(queue_mutex_);
      tasks.swap(queue_);
    }
    for (auto& task : tasks) {
      guarded(task);
      task = nullptr;
      if (status_) return;
    }
  }

  // One line at a time, whole, from any thread; the pieces go out as they
  // are, in one system call where the pipe takes them, without being joined.
  // A parent may hand us a non-blocking pipe (the flag is shared with it, so
  // it stays): a full pipe is waited on, never given up.
  void write_line(std::initializer_list<std::string_view> pieces) {
    std::array<iovec, 8> parts{};
    int count = 0;
    for (auto piece : pieces)
      if (!piece.empty()) parts[static_cast<std::size_t>(count++)] = {const_cast<char*>(piece.data()), piece.size()};
    parts[static_cast<std::size_t>(count++)] = {const_cast<char*>("\n"), 1};
    std::lock_guard lock(out_mutex_);
    for (iovec* next = parts.data(); count > 0;) {
      ssize_t n = ::writev(STDOUT_FILENO, next, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!output_writable()) return;
        continue;
      }
      if (n < 0) return;  // the reader is gone; nothing else can be told
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= next->iov_len) {
        left -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + left;
        next->iov_len -= left;
      }
    }
  }

  // Waits until standard output takes more or fails; the write that follows
  // tells which.
  static bool output_writable() {
    for (;;) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      int ready = ::poll(&out, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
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

  void deliver(App& app, Request request) {
    if (request.refusal) return refuse(request.id, *request.refusal);
    Call call;
    call.command = std::move(request.command);
    call.payload.value = std::move(request.args);
    call.window_label = page_->window_label();
    call.local_content = true;
    call.page = page_;
    auto answered = [this] {
      // After the end of input the loop waits for the last reply. Waking it
      // takes no memory, so a reply that is out cannot fail after the fact.
      if (--outstanding_ == 0 && input_ended_) wake();
    };
    try {
      call.reply = Reply(
          [this, id = request.id, answered](bool ok, std::string json_text) {
            write_line({reply_head(id, ok), json_text, "}"});
            answered();
          },
          [this, id = request.id, answered](std::string head, std::string middle, std::string tail) {
            write_line({reply_head(id, true), head, middle, tail, "}"});
            answered();
          });
    } catch (const std::bad_alloc&) {
      return refuse(request.id, Reply::kNoMemory);
    }
    // Counted once its reply exists, which answers it however the call ends.
    ++outstanding_;
    app.invoke(std::move(call));
  }

  int wake_;
  std::shared_ptr<Page> page_;
  std::mutex out_mutex_;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  std::atomic<int> outstanding_{0};
  std::atomic<bool> input_ended_{false};
  std::optional<int> status_;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<Headless>(); }

}  // namespace corvantis::platform
