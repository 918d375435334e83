// What a process shows of itself in /proc/PID/status, for the benchmarks'
// memory and thread figures.
#pragma once

#include <string_view>

namespace corvantis::bench {

// The number after `field` ("VmRSS", "VmHWM", "Threads"), in the file's own
// unit (kB for sizes); `absent` once the process or the field is gone.
double status_value(int pid, std::string_view field, double absent = 0);

// Peak resident memory (VmHWM) in MiB, 0 once the process is gone.
double peak_rss_mib(int pid);

}  // namespace corvantis::bench
