#include "base/crypto.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <mutex>

namespace corvantis {

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL's default provider serves every TLS client; a second set-up
    // attempt by another library is harmless and its failure is ignored.
    OPENSSL_init_ssl(0, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace corvantis
