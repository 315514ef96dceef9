#pragma once
// The version of this build, which every program of the product and every
// record it writes carries.

#include <string_view>

namespace vpntolvek::paths {

inline constexpr std::string_view kBuildVersion = "0.1.101";

}  // namespace vpntolvek::paths
