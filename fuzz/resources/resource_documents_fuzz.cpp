// The four resource state documents read from arbitrary plain content: no
// crash, and whatever is accepted writes back to a document that reads to
// the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resources/desired_state_document.hpp"
#include "resources/management_cache_document.hpp"
#include "resources/management_journal_document.hpp"
#include "resources/restriction_document.hpp"

namespace {

using namespace vpntolvek;

template <class Read, class Write>
void round_trip(std::string_view bytes, const base::Uuid& endpoint, Read read, Write write) {
  auto envelope = read(bytes, endpoint);
  if (!envelope) return;
  auto written = write(*envelope, endpoint);
  if (!written) std::abort();
  auto again = read(*written, endpoint);
  if (!again || !(*again == *envelope)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The endpoint every seed is written for.
  const base::Uuid endpoint = *base::parse_uuid("e0e0e0e0-e0e0-e0e0-e0e0-e0e0e0e0e001");
  round_trip(bytes, endpoint, resources::read_desired_state_document, resources::write_desired_state_document);
  round_trip(bytes, endpoint, resources::read_restriction_document, resources::write_restriction_document);
  round_trip(bytes, endpoint, resources::read_management_cache_document,
             resources::write_management_cache_document);
  round_trip(bytes, endpoint, resources::read_management_journal_document,
             resources::write_management_journal_document);
  return 0;
}
