#include "vpntolvek/net/tls.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

namespace vpntolvek::net {

void install_tls_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (OSSL_PROVIDER_available(nullptr, "default") == 0) {
      // Kept loaded for the life of the process; fallbacks stay enabled so
      // that an OpenSSL configuration naming other providers still works.
      static_cast<void>(OSSL_PROVIDER_try_load(nullptr, "default", 1));
    }
  });
}

}  // namespace vpntolvek::net
