/*
 * Scans the status text for a line whose name matches in full and parses the number behind its
 * colon.
 */
#include "floor/process.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvantis::bench {

double status_value(int pid, std::string_view field, double absent) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // strtod skips the padding and stops at the unit: "VmHWM:  2048 kB" gives 2048.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr);
  return absent;
}

double peak_rss_mib(int pid) { return status_value(pid, "VmHWM") / 1024.0; }

}  // namespace corvantis::bench
