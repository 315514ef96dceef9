// The strict reader on arbitrary bytes: it must never crash, and whatever it
// accepts must write back to a document it reads again to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/json/writer.hpp"

namespace {

namespace json = vpntolvek::json;
using vpntolvek::base::field;

struct Probe {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::vector<std::uint64_t>> numbers;
  vpntolvek::base::Uuid id;
  static constexpr auto fields = std::tuple{field("name", &Probe::name), field("port", &Probe::port),
                                            field("numbers", &Probe::numbers), field("id", &Probe::id)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto duplicates : {json::DuplicateKeys::Refuse, json::DuplicateKeys::LastWins}) {
    auto tree = json::parse(bytes, json::ReadOptions{.duplicate_keys = duplicates});
    if (!tree) {
      (void)tree.error().message();
      continue;
    }
    for (auto style : {json::Style::Compact, json::Style::Pretty}) {
      json::Writer w(style);
      w.value(*tree);
      auto again = json::parse(w.view());
      if (!again || !(*again == *tree)) std::abort();
    }
    auto probe = json::read_value<Probe>(*tree, json::RecordReadOptions{.alternate_forms = true});
    if (probe) (void)json::to_json(*probe);
  }
  return 0;
}
