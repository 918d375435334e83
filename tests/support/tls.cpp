/*
 * Creates a key and certificate with OpenSSL, turns them into PEM text, and loads that text back
 * into a server context. PEM strings are the only form passed between the two steps, so an
 * identity owns no OpenSSL objects. Temp files are recorded in one shared, mutex-guarded list that
 * is emptied from disk at exit. A failed step goes through require, which aborts the process.
 */
#include "support/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace corvantis::test {
namespace {

// Prints the failed step and then OpenSSL's own error queue, which holds the detailed reason. For
// a system call such as mkstemps that queue says nothing about the cause.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test TLS identity: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// One deleter with an overload per OpenSSL type, so that Owned picks the right free function from
// the pointer type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself. Extensions
  // computed from the certificate, such as the key identifier, read it through this context.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  require(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so ext still frees its own object. Position -1 appends, which
  // keeps the extensions in call order.
  require(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

struct TempFiles {
  std::mutex mutex;
  std::vector<std::string> paths;
  // Removal errors are ignored, so a file a test has already deleted does no harm. An abort skips
  // static destructors and leaves the files behind.
  ~TempFiles() {
    std::error_code ignored;
    for (const auto& path : paths) std::filesystem::remove(path, ignored);
  }
};

TempFiles& temp_files() {
  static TempFiles files;
  return files;
}

}  // namespace

TlsIdentity make_self_signed(std::string common_name) {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "EC key generation");

  Owned<X509> cert(X509_new());
  require(cert != nullptr, "X509_new");
  require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");

  // A random serial keeps clients that cache by issuer and serial from mixing
  // up certificates of different runs.
  Owned<BIGNUM> serial(BN_new());
  require(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");

  // Starting a minute in the past tolerates a small clock difference between the two ends.
  require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60) != nullptr, "notAfter");

  // The name still belongs to the certificate and must not be freed here. Setting it as issuer
  // below copies it, making issuer and subject equal.
  X509_NAME* name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                     0) == 1,
          "subject");
  require(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  require(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");

  std::string alt_names = "DNS:localhost,IP:127.0.0.1";
  if (common_name != "localhost" && common_name != "127.0.0.1") alt_names += ",DNS:" + common_name;
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  // "hash" derives the identifier from the public key, so the key must be set before this call.
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), NID_subject_alt_name, alt_names);

  // Signing comes last because the signature covers every field and extension above; a later
  // change would invalidate it. The call returns the signature length, hence the test for more
  // than zero.
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  TlsIdentity identity;
  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  require(cert_bio && PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "certificate PEM");
  identity.cert_pem = drain(cert_bio.get());
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, so it can be read back
  // without a prompt.
  require(key_bio && PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
  identity.key_pem = drain(key_bio.get());
  return identity;
}

std::string write_temp_file(std::string_view contents, std::string_view suffix) {
  std::string path = (std::filesystem::temp_directory_path() / "corvantis-test-XXXXXX").string();
  path += suffix;
  // mkstemps replaces the six X characters inside path itself, and needs the suffix length to find
  // them before the suffix.
  int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
  require(fd >= 0, "mkstemps");
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from what is done. Empty contents
  // skip it and leave an empty file.
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    require(n > 0, "write of temp file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  auto& files = temp_files();
  std::lock_guard lock(files.mutex);
  files.paths.push_back(path);
  return path;
}

// The caller owns the returned context and releases it with SSL_CTX_free. The context holds its
// own references to the certificate and key, so the local owners can let go on return.
SSL_CTX* server_context(const TlsIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  require(ctx != nullptr, "SSL_CTX_new");
  // This BIO reads the PEM text in place without copying, so identity must stay unchanged until
  // parsing is done.
  Owned<BIO> cert_bio(BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Owned<BIO> key_bio(BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // A failed PEM parse leaves cert or key null and is caught here too. The last check confirms
  // that the private key matches the certificate.
  require(cert && key && SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1,
          "loading the identity");
  return ctx;
}

}  // namespace corvantis::test
