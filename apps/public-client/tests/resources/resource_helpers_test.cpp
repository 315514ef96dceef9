/*
 * Checks two small helpers: a lenient UUID parser that turns several spellings into one value but
 * refuses nil and malformed text, and a comparison telling whether holds kept for an identity have
 * since gone.
 */
#include "resources/resource_helpers.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;

TEST(ParseNonnilUuid, Forms) {
  const auto u = id(0xab, 0xcd);
  const std::string canonical = u.canonical();
  std::string upper = canonical;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = canonical;
  std::erase(simple, '-');
  // Unlike parse_operation_id, this parser takes all five spellings, and each must give the same
  // id.
  for (const auto& text : {canonical, upper, simple, "{" + canonical + "}", "urn:uuid:" + canonical}) {
    EXPECT_EQ(parse_nonnil_uuid(text), u) << text;
  }
  EXPECT_EQ(parse_nonnil_uuid("00000000-0000-0000-0000-000000000000"), std::nullopt);
  EXPECT_EQ(parse_nonnil_uuid("not-a-uuid"), std::nullopt);
  EXPECT_EQ(parse_nonnil_uuid(canonical + " "), std::nullopt);
}

TEST(HoldsLifted, Cases) {
  const ManagementHold h1{id(0x01), id(0x02), 5}, h2{id(0x03), id(0x04), 6};
  const KeptHolds kept{standard_identity(), {h1, h2}};
  EXPECT_FALSE(holds_lifted(std::nullopt, standard_identity(), {}));
  EXPECT_FALSE(holds_lifted(KeptHolds{standard_identity(), {}}, standard_identity(), {}));
  // Order does not matter: both holds are still there.
  EXPECT_FALSE(holds_lifted(kept, standard_identity(), {h2, h1}));
  // h2 is missing from the current list, and one lost hold is enough.
  EXPECT_TRUE(holds_lifted(kept, standard_identity(), {h1}));
  EXPECT_FALSE(holds_lifted(kept, dralvex_identity(), {}));  // another identity
  // Same first two ids, but generation 7 instead of 5: the old hold counts as gone.
  auto regenerated = h1;
  regenerated.expected_generation = 7;
  EXPECT_TRUE(holds_lifted(kept, standard_identity(), {regenerated, h2}));
}

}  // namespace
}  // namespace vpntolvek::resources
