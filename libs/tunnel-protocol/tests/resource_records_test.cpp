/*
 * Checks that the descriptions of the resource records agree with themselves and with fixed
 * expectations. One helper takes a coded enum through its table and back by both lookups; the
 * other gathers a record's field names to catch repeats. Field and variant counts are settled
 * while compiling, so a changed count stops the build before a test runs. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::tunnel_protocol {
namespace {

// Passes when the table maps both ways: no wire name or position repeats, and looking up either
// one gives the entry's value again.
template <base::CodedEnum E>
void expect_table_consistent() {
  std::set<std::string_view> names;
  std::set<std::uint32_t> positions;
  // The value of E{} does not matter here; its type picks the code_table overload.
  for (const auto& entry : code_table(E{})) {
    EXPECT_TRUE(names.insert(entry.wire).second) << entry.wire;
    EXPECT_TRUE(positions.insert(entry.position).second) << entry.wire;
    EXPECT_EQ(base::code_from_wire<E>(entry.wire), entry.value);
    EXPECT_EQ(base::code_from_position<E>(entry.position), entry.value);
  }
}

// A set refuses a name it already holds, so a repeated field name fails the check and is printed.
template <class R>
void expect_unique_field_names() {
  std::set<std::string_view> names;
  base::for_each_field<R>([&](const auto& f) { EXPECT_TRUE(names.insert(f.name).second) << f.name; });
}

TEST(ResourceRecords, CodeTablesAreConsistent) {
  expect_table_consistent<ResourceOriginScheme>();
  expect_table_consistent<ResourceAccessMode>();
  expect_table_consistent<ResourceIntent>();
  expect_table_consistent<ResourceOriginHostKind>();
  expect_table_consistent<ResourceAckRejectCode>();
  expect_table_consistent<ResourceAckDeferCode>();
  expect_table_consistent<ResourceAckResultOutcome>();
  expect_table_consistent<ResourceRestrictionAction>();
  expect_table_consistent<ResourceRestrictionOutcome>();
  expect_table_consistent<ResourceManagementSubjectKind>();
  expect_table_consistent<ResourceManagementMutationOutcome>();
  expect_table_consistent<ResourceManagementReceiptOutcome>();
  // The enumerator has an underscore because delete is a C++ keyword; the wire name must not carry
  // it.
  EXPECT_EQ(base::code_wire(ResourceRestrictionAction::delete_), "delete");
}

TEST(ResourceRecords, FieldCountsAndNames) {
  // Adding or removing a described field means changing its number here as well.
  static_assert(base::field_count<ResourceDesiredStateItem>() == 12);
  static_assert(base::field_count<ResourceRestrictionOperation>() == 8);
  static_assert(base::field_count<ResourceManagementRestriction>() == 6);
  static_assert(base::field_count<ResourceManagementItem>() == 19);
  static_assert(base::field_count<ResourceManagementDeployment>() == 9);
  static_assert(base::field_count<ResourceManagementSnapshotPage>() == 7);
  static_assert(base::field_count<ResourceManagementMutation::Create>() == 8);
  static_assert(base::field_count<ResourceManagementMutation::Replace>() == 10);
  static_assert(base::variant_count<ResourceManagementMutation>() == 6);
  expect_unique_field_names<ResourceManagementItem>();
  expect_unique_field_names<ResourceManagementSnapshotPage>();
  expect_unique_field_names<ResourceManagementMutation::Replace>();
  // Indexes start at zero, so this is the ninth field; inserting one before it fails here.
  EXPECT_EQ(std::get<8>(ResourceManagementItem::fields).name, "desired_configuration");
  EXPECT_EQ(std::get<2>(ResourceManagementSnapshotPage::fields).name, "namespace");
}

TEST(ResourceRecords, MutationVariantsByWireName) {
  // The result is the variant's index, and the match is case-sensitive.
  EXPECT_EQ(base::variant_from_wire<ResourceManagementMutation>("pause"), 4u);
  EXPECT_EQ(base::variant_from_wire<ResourceManagementMutation>("Pause"), std::nullopt);
  // operation_id() is asked of the mutation itself, without naming the alternative it holds.
  ResourceManagementMutation m{ResourceManagementMutation::Delete{"op", "res", 3}};
  EXPECT_EQ(base::variant_wire(m), "delete");
  EXPECT_EQ(m.operation_id(), "op");
}

}  // namespace
}  // namespace vpntolvek::tunnel_protocol
