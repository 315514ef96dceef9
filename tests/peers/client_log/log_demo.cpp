// log_demo: writes one diagnostic line, holding a token and an address that
// the log redacts, to the client log of $CLIENT_PRODUCT_DATA_DIR.
#include "client_log/client_log.hpp"

int main() {
  vpntolvek::client_log::log_event(
      "log_demo component=public_client signed in user=alice@example.com with "
      "Authorization: Bearer eyJhbGciOi.demo refresh_token=r3fr3sh next_state=ready");
  return 0;
}
