// The call registry: each running call's cancel signal under its call id, and the guard that removes it.
#include <mutex>
#include <new>
#include <unordered_map>

#include "http_exec/detail.h"

namespace corvantis::http_exec {

namespace detail {

// One boolean level with one sender (the registry entry) and one receiver
// (the running call). A released sender never reads as a cancel.
struct CancelSignal {
  std::mutex mutex;
  bool value = false;
  bool receiver_alive = true;
  std::function<void()> wake;

  // False once the receiver is gone. Only the registry's entry and the
  // owning page's canceller ever set it, so a removed entry is a closed sender.
  bool set() {
    std::function<void()> to_wake;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return false;
      value = true;
      to_wake = std::move(wake);
      wake = nullptr;
    }
    if (to_wake) to_wake();
    return true;
  }
};

}  // namespace detail

namespace {

using detail::CancelSignal;

// The process's call registry. Leaked on purpose: guards may be released by
// tasks that outlive static destruction at exit.
struct Calls {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<CancelSignal>> entries;
};

Calls& calls() {
  static Calls* registry = new Calls;
  return *registry;
}

}  // namespace

CancelReceiver::CancelReceiver(std::shared_ptr<detail::CancelSignal> signal) : signal_(std::move(signal)) {}

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
  if (this != &other) {
    reset();
    signal_ = std::move(other.signal_);
  }
  return *this;
}

CancelReceiver::~CancelReceiver() { reset(); }

void CancelReceiver::reset() {
  if (!signal_) return;
  std::function<void()> dropped;
  {
    std::lock_guard lock(signal_->mutex);
    signal_->receiver_alive = false;
    dropped = std::move(signal_->wake);
    signal_->wake = nullptr;
  }
  signal_.reset();
}

bool CancelReceiver::cancelled() const {
  if (!signal_) return false;
  std::lock_guard lock(signal_->mutex);
  return signal_->value;
}

void CancelReceiver::watch(std::function<void()> wake) {
  if (!signal_) return;
  {
    std::lock_guard lock(signal_->mutex);
    if (!signal_->value) {
      signal_->wake = std::move(wake);
      return;
    }
  }
  wake();
}

std::function<void()> CancelReceiver::canceller() const {
  std::weak_ptr<detail::CancelSignal> weak = signal_;
  return [weak] {
    if (auto signal = weak.lock()) signal->set();
  };
}

CallGuard::CallGuard(std::string id, std::shared_ptr<detail::CancelSignal> signal)
    : id_(std::move(id)), signal_(std::move(signal)) {}

CallGuard& CallGuard::operator=(CallGuard&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::move(other.id_);
    signal_ = std::move(other.signal_);
  }
  return *this;
}

CallGuard::~CallGuard() { reset(); }

void CallGuard::reset() {
  if (!signal_) return;
  std::shared_ptr<CancelSignal> removed;  // dropped outside the lock
  {
    auto& registry = calls();
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(id_);
    // A newer registration under the same id is not ours to remove.
    if (it != registry.entries.end() && it->second == signal_) {
      removed = std::move(it->second);
      registry.entries.erase(it);
    }
  }
  signal_.reset();
}

Result<std::pair<CallGuard, CancelReceiver>> register_call(std::string id) {
  try {
    auto signal = std::make_shared<CancelSignal>();
    std::shared_ptr<CancelSignal> replaced;
    {
      auto& registry = calls();
      std::lock_guard lock(registry.mutex);
      auto& slot = registry.entries[id];
      replaced = std::exchange(slot, signal);
    }
    // The older call keeps running but can no longer be cancelled by id.
    CancelReceiver receiver(signal);
    return std::pair<CallGuard, CancelReceiver>(CallGuard(std::move(id), std::move(signal)), std::move(receiver));
  } catch (const std::bad_alloc&) {
    return fail(detail::internal_error());
  }
}

bool cancel_call(std::string_view id) {
  std::shared_ptr<CancelSignal> signal;
  {
    auto& registry = calls();
    std::lock_guard lock(registry.mutex);
    // Heterogeneous lookup needs C++20 transparent hashing; one copy is cheap.
    auto it = registry.entries.find(std::string(id));
    if (it == registry.entries.end()) return false;
    signal = it->second;
  }
  return signal->set();
}

}  // namespace corvantis::http_exec
