#pragma once
// Valid records for the document tests; each test breaks one thing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "resources/store_records.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::resources::testing {

// A UUID whose bytes are all `b` except the last, which is `n`.
inline base::Uuid id(std::uint8_t b, std::uint8_t n = 1) {
  base::Uuid u;
  u.bytes.fill(b);
  u.bytes[15] = n;
  return u;
}

inline const base::Uuid kEndpoint = id(0xe0);
inline const base::Uuid kOtherEndpoint = id(0xe1);
inline const base::Uuid kAgent = id(0xa0);
inline const base::Uuid kAccount = id(0xac);
inline const std::string kToken(64, 'a');

inline ResourceManagementIdentity standard_identity() {
  return ResourceManagementIdentity{standard_subject(kAccount), kEndpoint, kAgent, AuthSource::Standard};
}

inline ResourceManagementIdentity dralvex_identity() {
  return ResourceManagementIdentity{dralvex_subject(id(0xd0), 7), kEndpoint, id(0xa1), AuthSource::Dralvex};
}

// Replaces the first occurrence of `from` in `text` (which must hold it).
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "fixture text not found: " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

// A record written as JSON without any of the stores' checks.
template <class T>
std::string json_of(const T& v) {
  return json::to_json(v);
}

}  // namespace vpntolvek::resources::testing
