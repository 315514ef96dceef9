#include "vpntolvek/base/inbound_bytes.hpp"

#include <cstring>

namespace vpntolvek::base {

InboundBytes::InboundBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  held_ = std::make_shared<Held>(std::move(storage), bytes.size(), bytes.size());
}

InboundBytes::InboundBytes(std::string_view bytes)
    : InboundBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {}

}  // namespace vpntolvek::base
