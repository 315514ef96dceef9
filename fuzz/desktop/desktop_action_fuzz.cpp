// A page's `action` argument, arbitrary: decoded, and when it decodes,
// executed against a fixed connected state with a resource page, a Dralvex
// lifecycle and a sign-in state. No crash; an answer is a request id or a
// code of the bridge's families; the queue never holds more than its room.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge_rig.hpp"
#include "vpntolvek/json/reader.hpp"

using namespace vpntolvek;
using namespace vpntolvek::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  auto action = decode_desktop_action(*value);
  if (!action) {
    if (action.error().empty()) std::abort();
    return 0;
  }
  testing::BridgeRig rig;
  rig.shell->labels.clear();
  rig.connect();
  rig.auth(dp::ServiceAuthState{dp::ServiceAuthState::Unauthenticated{}});
  rig.lifecycle(7, dp::DralvexLifecycleState{dp::DralvexLifecycleState::EnrollmentPending{42, true}});
  auto page = testing::page(5, 3);
  page.namespace_configuration_url = "https://console.example/ns";
  rig.store(page);
  for (int i = 0; i < 2; ++i) {
    auto r = rig.bridge->execute(*action);
    if (r) {
      if (r->request_id.size() != 36) std::abort();
    } else {
      const auto& code = r.error().code;
      if (!code.starts_with("desktop_") && !code.starts_with("resource_") && !code.starts_with("dralvex_")) std::abort();
    }
  }
  rig.bridge->refresh_tick(true);
  rig.shell->run_posted();
  if (rig.queued().size() > ipc_client::kCommandQueueCapacity) std::abort();
  return 0;
}
