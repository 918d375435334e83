// This computer's name for the collections it writes.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "folder_sync/detail.h"
#include "folder_sync/folder_sync.h"
#include "text/unicode.h"

namespace corvantis::folder_sync {

namespace {

// Finds this computer's name by asking four sources in turn. A source that fails, or whose text is
// rejected as invalid UTF-8, gives no value, and the loop moves on to the next.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> hostname_file() {
  detail::Fd file(::open("/etc/hostname", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::nullopt;
  // The path for messages is left empty because a failure's text is dropped here.
  auto content = detail::read_bounded(file.get(), {});
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// The kernel's host name, asked directly rather than by starting `hostname`.
std::optional<std::string> system_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so a cut-off name is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return text::lossy_utf8(name);
}

}  // namespace

std::string folder_sync_device_name() {
  // The unary plus makes each lambda a plain function pointer, so all elements share one type.
  for (auto source : {+[] { return environment("COMPUTERNAME"); }, +[] { return environment("HOSTNAME"); },
                      &hostname_file, &system_hostname}) {
    if (auto value = source()) {
      const std::string_view name = text::trim(*value);
      if (!name.empty()) return std::string(name);
    }
  }
  return {};
}

}  // namespace corvantis::folder_sync
