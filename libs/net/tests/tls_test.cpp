/*
 * Checks that installing the crypto provider can be repeated and run from eight threads at once,
 * and that OpenSSL's default provider, cipher suites and groups are usable afterwards.
 */
#include "vpntolvek/net/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <thread>
#include <vector>

namespace {

TEST(Tls, ProviderInstallIsIdempotentAcrossThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { vpntolvek::net::install_tls_crypto_provider(); });
  for (auto& t : threads) t.join();
  vpntolvek::net::install_tls_crypto_provider();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);

  // A TLS client context finds cipher suites and groups to offer.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  // The caller owns the returned stack but not the ciphers in it, so only the stack is freed.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
  ASSERT_NE(ciphers, nullptr);
  EXPECT_GT(sk_SSL_CIPHER_num(ciphers), 0);
  sk_SSL_CIPHER_free(ciphers);
  EXPECT_EQ(SSL_set1_groups_list(ssl, "X25519:P-256"), 1);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace
