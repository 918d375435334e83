// A page's channel as the native core sees it.
//
// The window framework implements it; executors only send on it. Messages are
// numbered by the framework in send order; releasing the last reference ends
// the channel, and the page then receives the end marker with the next number.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvantis {

class Channel {
 public:
  virtual ~Channel() = default;
  // Queues one JSON message for the page; never waits for it. False when the
  // delivery failed (the page is gone); the sender may simply go on.
  virtual bool send(std::string json_text) = 0;
  // `callback` runs once, on any thread, when the page that owns the channel
  // is gone (reloaded or closed), so that work feeding it can stop. If the
  // page is already gone it runs at once. The number returned withdraws it.
  virtual std::uint64_t on_page_gone(std::function<void()> callback) = 0;
  // Withdraws a callback that has not run: the work it would stop has ended.
  // Pages live long; callbacks left behind by every ended call would pile up.
  virtual void forget_page_gone(std::uint64_t registration) = 0;
};

}  // namespace corvantis
