/*
 * Reads and writes the resource management page, with a URL check after the generic record
 * reading, and can clear the descriptions of its items in place.
 */
#include "vpntolvek/desktop_protocol/page_records.hpp"

#include "vpntolvek/url/url.hpp"

namespace vpntolvek::desktop_protocol {

void drop_descriptions(ResourceManagementPageV3& page) {
  for (auto& item : page.items) item.description.reset();
}

json::ReadResult json_read(const json::Value& v, ResourceManagementPageV3& out, const json::ReadContext& ctx) {
  auto r = json::detail::read_record(v, out, ctx);
  if (!r) return r;
  if (out.namespace_configuration_url && !url::Url::parse_absolute(*out.namespace_configuration_url)) {
    return std::unexpected(
        json::ReadError(json::ReadErrorKind::InvalidValue, "namespace_configuration_url is not an absolute URL")
            .within_key("namespace_configuration_url"));
  }
  return {};
}

void json_write(json::Writer& w, const ResourceManagementPageV3& page) {
  w.begin_object();
  json::detail::write_fields(w, page);
  w.end_object();
}

}  // namespace vpntolvek::desktop_protocol
