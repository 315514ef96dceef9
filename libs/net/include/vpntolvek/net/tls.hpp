#pragma once
// The process-wide TLS setup, done once before any connection is opened.

namespace vpntolvek::net {

// Initialises OpenSSL's TLS library and makes its default provider (default
// cipher suites and key-exchange groups) available to every TLS client the
// process creates. A provider that is already loaded stays. Safe to call from
// any thread, any number of times; only the first call does the work.
void install_tls_crypto_provider();

}  // namespace vpntolvek::net
