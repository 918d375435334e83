// Chromium: the real browser of the tests, headless with a fresh profile,
// started on one URL and stopped (with every process it started) when the
// object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvantis::test {

class Chromium {
 public:
  static constexpr const char* kProgram = "/usr/bin/chromium";
  static bool installed();

  explicit Chromium(const std::string& url);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  std::string profile_;
  pid_t pid_ = -1;
};

}  // namespace corvantis::test
