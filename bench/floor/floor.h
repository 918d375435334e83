// The floor a benchmark measures the program against: the same request made
// with bare libcurl.
#pragma once

#include <cstddef>
#include <string>

namespace corvantis::bench {

// Loopback traffic must not go through a proxy of the environment.
void clear_proxy_env();

// libcurl's write callback that appends what arrives to the std::string at `body`.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* body);

// GET `url` through a fresh easy handle, connection not reused; the body
// gathered in memory.
std::string bare_curl(const std::string& url);
// The same, each piece of the body handed to `write` with `data`, as libcurl's
// write callback.
void bare_curl(const std::string& url, std::size_t (*write)(char*, std::size_t, std::size_t, void*), void* data);

}  // namespace corvantis::bench
