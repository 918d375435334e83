/*
 * Each request gets its own easy handle and blocks until the transfer ends; the string form passes
 * collect_body and a local string to the callback form.
 */
#include "floor/floor.h"

#include <curl/curl.h>

#include <cstdlib>

namespace corvantis::bench {

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  // A count short of the bytes handed over makes libcurl abort the transfer.
  return size * count;
}

void clear_proxy_env() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
}

void bare_curl(const std::string& url, std::size_t (*write)(char*, std::size_t, std::size_t, void*), void* data) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // libcurl unpacks gzip itself, so `write` gets decoded bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, data);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

std::string bare_curl(const std::string& url) {
  std::string body;
  bare_curl(url, collect_body, &body);
  return body;
}

}  // namespace corvantis::bench
