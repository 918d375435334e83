// The engine that runs every gRPC call and inspection: each is a fiber on one
// of a few threads of the module's own, and a fiber parks at each wait for
// gRPC instead of holding a thread. One more thread takes the completions of
// gRPC's core and wakes the fibers they belong to. The thread count is the
// same under any load.
//
// Fibers keep the straight-line shape of a call (connect, reflect, call) that
// a chain of callbacks would scatter; a fiber stays on the thread it started
// on, so thread-local state of the libraries it calls never moves under it.
#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "grpc_exec/detail.h"

namespace corvantis::grpc_exec::detail {
namespace {

struct Completion {
  std::function<void(bool)> done;
};

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// A fiber's stack is reserved, not committed: only the pages a call touches
// cost memory, but the whole reservation counts against an address-space
// limit. Protobuf's parsers and the descriptor pool recurse, boundedly: the
// deepest calls of the tests run in a quarter of this; the sanitizers'
// frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t fiber_stack_bytes = 4u << 20;
#else
constexpr std::size_t fiber_stack_bytes = 512u << 10;
#endif

class Worker;

// One call's own stack and context. The switches tell AddressSanitizer
// which stack is in use, or it would take the other for an overflow.
struct Fiber {
  ucontext_t context{};
  Worker* worker = nullptr;
  std::function<void()> job;
  std::shared_ptr<Wake> parking;  // what the fiber waits for, set before it yields
  bool finished = false;
  void* stack = nullptr;
  std::size_t stack_size = 0;  // with the guard page
#if defined(__SANITIZE_ADDRESS__)
  void* fake_stack = nullptr;
  const void* worker_bottom = nullptr;
  std::size_t worker_size = 0;
#endif

  ~Fiber() {
    if (stack != nullptr) munmap(stack, stack_size);
  }
};

thread_local Fiber* current_fiber = nullptr;
thread_local ucontext_t* worker_context = nullptr;

// Back to the worker; returns when the worker resumes this fiber.
void yield_to_worker(Fiber& fiber) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(fiber.finished ? nullptr : &fiber.fake_stack, fiber.worker_bottom,
                                 fiber.worker_size);
#endif
  swapcontext(&fiber.context, worker_context);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fiber.fake_stack, &fiber.worker_bottom, &fiber.worker_size);
#endif
}

void fiber_main(unsigned high, unsigned low) {
  auto* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &fiber->worker_bottom, &fiber->worker_size);
#endif
  fiber->job();  // never throws: the engine's callers catch everything
  fiber->job = nullptr;
  fiber->finished = true;
  yield_to_worker(*fiber);
}

class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  // Only an engine that could not start all its threads lets its workers go.
  ~Worker() {
    push(nullptr);
    thread_.join();
  }

  void push(Fiber* fiber) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(fiber);
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "grpc-worker");
    ucontext_t own{};
    worker_context = &own;
    for (;;) {
      Fiber* fiber = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !ready_.empty(); });
        fiber = ready_.front();
        ready_.pop_front();
      }
      if (fiber == nullptr) return;
      current_fiber = fiber;
#if defined(__SANITIZE_ADDRESS__)
      void* fake_stack = nullptr;
      __sanitizer_start_switch_fiber(&fake_stack, static_cast<char*>(fiber->stack) + page_size(),
                                     fiber->stack_size - page_size());
#endif
      swapcontext(&own, &fiber->context);
#if defined(__SANITIZE_ADDRESS__)
      __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
      current_fiber = nullptr;
      if (fiber->finished) {
        delete fiber;
        continue;
      }
      // Parked only now that its stack is no longer in use: a completion that
      // came first puts it straight back in line.
      auto wake = std::move(fiber->parking);
      if (!wake->park(fiber)) push(fiber);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Fiber*> ready_;
  std::thread thread_;
};

// Calls are light; a few workers keep one heavy schema build from holding
// up every other call.
unsigned worker_count() { return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u); }

class Engine {
 public:
  static Engine& instance() {
    // Never destroyed: fibers may still be parked when the process exits.
    static Engine* engine = new Engine;
    return *engine;
  }

  grpc_completion_queue* queue() { return queue_; }

  Worker& next_worker() { return *workers_[next_++ % workers_.size()]; }

 private:
  // A thread that cannot start fails the engine whole, and the call that
  // wanted it with it; the next call tries again.
  Engine() {
    start_grpc();
    queue_ = grpc_completion_queue_create_for_next(nullptr);
    try {
      for (unsigned i = 0; i < worker_count(); ++i) workers_.push_back(std::make_unique<Worker>());
      poller_ = std::thread([this] { poll(); });
    } catch (...) {
      workers_.clear();
      grpc_completion_queue_shutdown(queue_);
      while (grpc_completion_queue_next(queue_, gpr_inf_past(GPR_CLOCK_REALTIME), nullptr).type != GRPC_QUEUE_SHUTDOWN) {
      }
      grpc_completion_queue_destroy(queue_);
      throw;
    }
  }

  void poll() {
    pthread_setname_np(pthread_self(), "grpc-completion");
    for (;;) {
      grpc_event event = grpc_completion_queue_next(queue_, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
      if (event.type == GRPC_QUEUE_SHUTDOWN) return;
      if (event.type != GRPC_OP_COMPLETE) continue;
      auto* completion = static_cast<Completion*>(event.tag);
      completion->done(event.success != 0);
      delete completion;
    }
  }

  grpc_completion_queue* queue_ = nullptr;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
  std::thread poller_;
};

}  // namespace

void start_grpc() {
  static std::once_flag started;
  std::call_once(started, [] {
    // Debian's abseil keeps a graph of the order in which every Mutex is
    // taken, and aborts the process when that graph cannot grow; gRPC takes
    // new mutexes for every call, so running short of memory would end the
    // process there instead of failing a call.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    // gRPC shuts itself down when its last channel goes, and that shutdown
    // waits for its timers; every call owns its one channel, so gRPC stays up.
    grpc_init();
  });
}

bool Wake::park(void* fiber) {
  std::lock_guard lock(mutex_);
  if (signalled_) return false;
  parked_ = fiber;
  return true;
}

void Wake::wait() {
  if (Fiber* fiber = current_fiber) {
    fiber->parking = shared_from_this();
    yield_to_worker(*fiber);
    return;
  }
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return signalled_; });
}

void Wake::signal() {
  Fiber* fiber = nullptr;
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    fiber = static_cast<Fiber*>(parked_);
    // Under the lock: a thread that waits may free this as soon as it wakes.
    done_.notify_all();
  }
  if (fiber != nullptr) fiber->worker->push(fiber);
}

grpc_completion_queue* completion_queue() { return Engine::instance().queue(); }

void* completion_tag(std::function<void(bool)> done) { return new Completion{std::move(done)}; }

void drop_completion_tag(void* tag) { delete static_cast<Completion*>(tag); }

Result<void> spawn_fiber(std::function<void()> job) {
  auto& engine = Engine::instance();
  std::unique_ptr<Fiber> fiber(new (std::nothrow) Fiber);
  if (!fiber) return fail("Internal error: no memory for the call");
  // A guard page below the stack: an overflow faults instead of writing
  // over whatever lies there.
  fiber->stack_size = fiber_stack_bytes + page_size();
  void* stack = mmap(nullptr, fiber->stack_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail("Internal error: no memory for the call");
  fiber->stack = stack;
  mprotect(stack, page_size(), PROT_NONE);
  fiber->job = std::move(job);
  fiber->worker = &engine.next_worker();
  getcontext(&fiber->context);
  fiber->context.uc_stack.ss_sp = stack;
  fiber->context.uc_stack.ss_size = fiber->stack_size;
  fiber->context.uc_link = nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(fiber.get());
  makecontext(&fiber->context, reinterpret_cast<void (*)()>(&fiber_main), 2, static_cast<unsigned>(address >> 32),
              static_cast<unsigned>(address & 0xffffffffu));
  auto* worker = fiber->worker;
  worker->push(fiber.release());
  return {};
}

}  // namespace corvantis::grpc_exec::detail
