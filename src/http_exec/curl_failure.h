// How a failed libcurl transfer reads as a failure of the HTTP client.
#pragma once

#include <curl/curl.h>

#include <string>

#include "http_exec/http_exec.h"

namespace corvantis::http_exec {

// `os_errno` is CURLINFO_OS_ERRNO; `connected` says the connection (TLS
// included) was up; `head_seen` that the final head had arrived, so the
// failure came while the body was read.
ClientFailure curl_failure(CURLcode code, long os_errno, bool connected, bool head_seen, std::string url);

}  // namespace corvantis::http_exec
