// JSON forms of the manifest and bundle records: the strict reader refuses a
// key given twice, skips keys it does not know, and also takes a record as
// the array of its values in field order.
#include "manifest_reading.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/public_release/bundle.hpp"

namespace vpntolvek::public_release {
namespace {

constexpr json::RecordReadOptions kReadOptions{.unknown_keys = json::UnknownKeys::Skip, .alternate_forms = true};

template <class T>
base::Result<T> read_record(std::string_view bytes) {
  auto r = json::read_document<T>(bytes, kReadOptions);
  if (!r) return std::unexpected(base::Error(r.error()));
  return std::move(*r);
}

}  // namespace

namespace detail {

base::Result<UpdateManifestEnvelope> read_manifest_envelope(std::string_view bytes) {
  return read_record<UpdateManifestEnvelope>(bytes);
}

base::Result<UpdateManifestPayload> read_manifest_payload(std::string_view bytes) {
  return read_record<UpdateManifestPayload>(bytes);
}

}  // namespace detail

base::Result<UpdateBundleManifest> parse_bundle_manifest(std::string_view json) {
  return read_record<UpdateBundleManifest>(json);
}

}  // namespace vpntolvek::public_release
