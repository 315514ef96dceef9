/*
 * Fetches the request id from whichever command is held, and reads and writes the login event,
 * adding a URL check to the generic record reading.
 */
#include "vpntolvek/desktop_protocol/desktop_commands.hpp"

#include "vpntolvek/url/url.hpp"

namespace vpntolvek::desktop_protocol {

// The lambda is compiled for each alternative, so a command type without a request_id does not
// build.
base::Uuid DesktopCommand::request_id() const {
  return std::visit([](const auto& c) { return c.request_id; }, value);
}

namespace variant_types {

json::ReadResult json_read(const json::Value& v, LoginStartedEvent& out, const json::ReadContext& ctx) {
  auto r = json::detail::read_record(v, out, ctx);
  if (!r) return r;
  // The URL need only be absolute: "mailto:x@y" passes, "/callback" does not.
  if (!url::Url::parse_absolute(out.authorization_url)) {
    return std::unexpected(json::ReadError(json::ReadErrorKind::InvalidValue, "authorization_url is not an absolute URL")
                               .within_key("authorization_url"));
  }
  return {};
}

void json_write(json::Writer& w, const LoginStartedEvent& event) {
  w.begin_object();
  json::detail::write_fields(w, event);
  w.end_object();
}

}  // namespace variant_types

}  // namespace vpntolvek::desktop_protocol
