#include "vpntolvek/base/inbound_bytes.hpp"

#include <cstring>

namespace vpntolvek::base {

InboundBytes::InboundBytes(std::span<const std::uint8_t> bytes)
    : storage_(bytes.empty() ? nullptr : std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size())),
      capacity_(bytes.size()),
      size_(bytes.size()) {
  if (!bytes.empty()) std::memcpy(storage_.get(), bytes.data(), bytes.size());
}

InboundBytes::InboundBytes(std::string_view bytes)
    : InboundBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {}

}  // namespace vpntolvek::base
