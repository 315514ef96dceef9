#include "vpntolvek/desktop_protocol/page_records.hpp"

namespace vpntolvek::desktop_protocol {

void drop_descriptions(ResourceManagementPageV3& page) {
  for (auto& item : page.items) item.description.reset();
}

}  // namespace vpntolvek::desktop_protocol
