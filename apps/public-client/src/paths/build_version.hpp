#pragma once
// The version of this build, which every program of the product and every
// record it writes carries. It lives in a translation unit of its own
// (build_version.cpp, given the project's version by the build), so that a
// program linked with another copy of that one object reports another
// version with everything else unchanged (the test-only next build).

#include <string_view>

namespace vpntolvek::paths {

std::string_view build_version();

}  // namespace vpntolvek::paths
