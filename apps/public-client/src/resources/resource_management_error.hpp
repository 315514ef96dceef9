/*
 * Gives each way a resource management request can fail a kind, a short name and a message, held
 * in one compile-time table. The shared error template takes the enum and that table as its
 * arguments, so the texts live here and nowhere in the error type itself.
 */
#pragma once
// The kind of a failed resource management request; also the context put in
// front of the resource management coordinator's errors.

#include <array>

#include "vpntolvek/base/kind_error.hpp"

namespace vpntolvek::resources {

enum class ResourceManagementErrorKind { Unavailable, Unsupported, Offline, InvalidRequest, InvalidResponse, Store };

// A new kind needs its own row and a larger size; a seventh row without the larger size does not
// compile.
inline constexpr std::array<base::KindText<ResourceManagementErrorKind>, 6> kResourceManagementErrorTexts{{
    {ResourceManagementErrorKind::Unavailable, "Unavailable", "resource management coordinator is unavailable"},
    {ResourceManagementErrorKind::Unsupported, "Unsupported", "resource management capability is unavailable"},
    {ResourceManagementErrorKind::Offline, "Offline", "resource management requires an online authoritative session"},
    {ResourceManagementErrorKind::InvalidRequest, "InvalidRequest", "resource management request is invalid"},
    {ResourceManagementErrorKind::InvalidResponse, "InvalidResponse", "resource management response is stale or malformed"},
    {ResourceManagementErrorKind::Store, "Store", "resource management persistence failed"},
}};

using ResourceManagementError = base::KindError<ResourceManagementErrorKind, kResourceManagementErrorTexts>;

}  // namespace vpntolvek::resources
