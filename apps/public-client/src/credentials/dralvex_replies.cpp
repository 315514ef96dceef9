/*
 * Instantiates the shared reply reader once for each reply type, so callers see two plain
 * functions and a bad body comes back as a ReadError value.
 */
#include "credentials/dralvex_replies.hpp"

#include "credentials/service_reply.hpp"

namespace vpntolvek::credentials {

std::expected<EnrollmentWireResponse, json::ReadError> deserialize_enrollment_response(std::string_view body) {
  return read_service_reply<EnrollmentWireResponse>(body);
}

std::expected<ExchangeWireResponse, json::ReadError> deserialize_exchange_response(std::string_view body) {
  return read_service_reply<ExchangeWireResponse>(body);
}

}  // namespace vpntolvek::credentials
