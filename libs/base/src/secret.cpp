#include "vpntolvek/base/secret.hpp"

#include <openssl/crypto.h>

namespace vpntolvek::base {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace vpntolvek::base
