#pragma once
// Where this build's source tree and build folder are, for the tests and
// benchmarks that run its scripts, fixtures and programs. Both are defined
// in a unit generated into the build folder (tests/support/build_paths),
// not in the units that use them, so that these compile to the same text in
// every clone and a clone elsewhere finds them in the compiler cache.
//
// The macros are strings made at run time: join a path to one with `+`
// (VT_BINARY_DIR + "/tests/peers/fake_login1/fake_login1"). The arrays are
// constants, so a path made from them at namespace scope in any unit is
// ready before that unit's own initialisers run.

#include <string>
#include <string_view>

namespace vpntolvek::testing {

extern const char kSourceDir[];
extern const char kBinaryDir[];

// `relative`, a path inside the build folder, as an absolute one.
inline std::string in_build(std::string_view relative) {
  return std::string(kBinaryDir) + "/" + std::string(relative);
}

}  // namespace vpntolvek::testing

#define VT_SOURCE_DIR (std::string(::vpntolvek::testing::kSourceDir))
#define VT_BINARY_DIR (std::string(::vpntolvek::testing::kBinaryDir))
// The peers we don't ship: scripts and programs the tests run against.
#define VT_PEERS_DIR (VT_SOURCE_DIR + "/tests/peers")
