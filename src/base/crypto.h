// One-time TLS and libcurl global set-up, shared by every client of the
// process (HTTP, gRPC, local services).
#pragma once

namespace corvantis {

// Later calls do nothing; safe from any thread.
void install_crypto_provider();

}  // namespace corvantis
