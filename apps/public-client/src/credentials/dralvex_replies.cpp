#include "credentials/dralvex_replies.hpp"

#include "vpntolvek/json/record.hpp"

namespace vpntolvek::credentials {

std::expected<EnrollmentWireResponse, json::ReadError> deserialize_enrollment_response(std::string_view body) {
  return json::read_document<EnrollmentWireResponse>(body);
}

std::expected<ExchangeWireResponse, json::ReadError> deserialize_exchange_response(std::string_view body) {
  return json::read_document<ExchangeWireResponse>(body);
}

}  // namespace vpntolvek::credentials
