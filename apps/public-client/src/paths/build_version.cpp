/*
 * Returns the version text that the build supplies as a macro.
 */
#include "paths/build_version.hpp"

#ifndef VT_BUILD_VERSION
#error "VT_BUILD_VERSION is set by the build"
#endif

namespace vpntolvek::paths {

std::string_view build_version() { return VT_BUILD_VERSION; }

}  // namespace vpntolvek::paths
