// Certificates for loopback TLS peers, made in memory at test time so no key
// material lives in the repository and every run gets a fresh one.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

namespace corvantis::test {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh EC P-256 key and a self-signed X.509 v3 certificate for it, valid
// from a minute ago for a day, naming `common_name` as subject and, beside
// DNS:localhost and IP:127.0.0.1, as a subject alternative name. Aborts on an
// OpenSSL failure: a test cannot go on without it.
TlsIdentity make_self_signed(std::string common_name = "localhost");

// A TLS server context that presents `identity`. Aborts on an OpenSSL failure.
SSL_CTX* server_context(const TlsIdentity& identity);

// Writes `contents` to a new file in the temp directory whose name ends in
// `suffix`, for tools that want a path; the file is removed at process exit.
std::string write_temp_file(std::string_view contents, std::string_view suffix);

}  // namespace corvantis::test
