// The local activation reply, fed arbitrary bytes as the body: the first
// byte picks a Content-Type. No crash, and an activation always names a
// contract of 2 or more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "dralvex/activation.hpp"

using namespace vpntolvek;
using namespace vpntolvek::dralvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view kTypes[] = {"text/xml", "text/xml; charset=utf-8", "text/xml; charset=iso-8859-1",
                                         "text/xml; charset=\"latin1\"; charset=utf8"};
  std::optional<std::string_view> content_type;
  if (data[0] % 5 != 4) content_type = kTypes[data[0] % 5];
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  auto text = decode_activation_text(body, content_type);
  if (!text) return 0;
  if (auto activation = parse_local_activation(text->view()); activation && activation->contract_id < 2) std::abort();
  (void)find_single_element_text(text->view(), "Cod_Contrato");
  (void)find_single_element_text(text->view(), "hd");
  return 0;
}
