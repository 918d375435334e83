/*
 * Checks generated identities end to end: a loopback HTTPS server presents one, and libcurl
 * connects with a chosen certificate as its trust anchor. The cases cover name matching, trust in
 * the right certificate, large and streamed bodies, and the temp file helper. Requests go through
 * fetch_verified, which leaves curl's default peer and host checks on.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/http_server.h"
#include "support/tls.h"

namespace corvantis::test {
namespace {

// A GET of `url` that trusts only `ca_pem`; `resolve` pins a name to 127.0.0.1.
CURLcode fetch_verified(const std::string& url, const std::string& ca_pem, const std::string& resolve = "",
                        std::string* body = nullptr) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  // CURL_BLOB_COPY makes curl keep its own copy of the certificate text.
  curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  // An entry has the form "name:port:address", so a name that DNS doesn't know still reaches the
  // loopback server. The name in the URL remains the one checked against the certificate.
  curl_slist* pins = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, pins);
  std::string sink;
  // Without a body the data goes to a local string, so the callback can rely on its user pointer
  // being a std::string.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body ? body : &sink);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning anything other than n would make curl fail the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
    static_cast<std::string*>(user)->append(data, n);
    return n;
  });
  CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // curl doesn't copy the resolve list, so it is freed only after the handle is gone.
  curl_slist_free_all(pins);
  return code;
}

TEST(TlsIdentity, HandshakeVerifiesAgainstTheCertificate) {
  TlsIdentity identity = make_self_signed("peer.test");
  LoopbackHttpServer server(identity);
  std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string resolve;
    std::string ca;
    CURLcode want;
  };
  // Both refusals give the same curl code for different reasons: "other.test" meets a trusted
  // certificate that doesn't name it, while the last row trusts a certificate with a different
  // key.
  const Case cases[] = {
      {server.url("/status/200"), "", identity.cert_pem, CURLE_OK},
      {"https://localhost:" + port + "/status/200", "localhost:" + port + ":127.0.0.1", identity.cert_pem, CURLE_OK},
      {"https://peer.test:" + port + "/status/200", "peer.test:" + port + ":127.0.0.1", identity.cert_pem, CURLE_OK},
      {"https://other.test:" + port + "/status/200", "other.test:" + port + ":127.0.0.1", identity.cert_pem,
       CURLE_PEER_FAILED_VERIFICATION},
      // Another run's certificate is not a trust anchor for this one.
      {server.url("/status/200"), "", make_self_signed().cert_pem, CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string body;
    EXPECT_EQ(fetch_verified(c.url, c.ca, c.resolve, &body), c.want);
    if (c.want == CURLE_OK) {
      EXPECT_EQ(body, "status 200\n");
    }
  }
}

TEST(TlsIdentity, ServesLargeBodiesAndStreams) {
  TlsIdentity identity = make_self_signed();
  LoopbackHttpServer server(identity);
  std::string body;
  // A TLS record carries at most 16384 bytes, so this body needs at least 184 of them and tests
  // reads and writes that span records.
  ASSERT_EQ(fetch_verified(server.url("/bytes/3000000"), identity.cert_pem, "", &body), CURLE_OK);
  // A plain boolean check keeps a mismatch from printing megabytes of data.
  EXPECT_TRUE(body == byte_pattern(3000000));
  // The callback appends, so the string must be emptied before it is used again.
  body.clear();
  ASSERT_EQ(fetch_verified(server.url("/sse"), identity.cert_pem, "", &body), CURLE_OK);
  EXPECT_EQ(body, sse_body());
}

TEST(TlsIdentity, TempFileHoldsTheContents) {
  TlsIdentity identity = make_self_signed();
  std::string path = write_temp_file(identity.cert_pem, ".pem");
  EXPECT_TRUE(path.ends_with(".pem"));
  std::ifstream in(path);
  std::stringstream read;
  read << in.rdbuf();
  EXPECT_EQ(read.str(), identity.cert_pem);
}

}  // namespace
}  // namespace corvantis::test
