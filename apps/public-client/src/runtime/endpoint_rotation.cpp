/*
 * Gives the machine a new endpoint id after removing the state that belonged to the old one.
 */
#include "runtime/endpoint_rotation.hpp"

#include "credentials/endpoint_identity.hpp"
#include "vpntolvek/platform/directory.hpp"

namespace vpntolvek::runtime {

namespace {

// Plain deletions of the entries themselves: a link is removed, never followed.
void delete_identity_bound_state(const paths::ClientPaths& paths) {
  auto state = platform::Directory::open(paths.state_dir());
  // If the directory cannot be opened, the deletions are skipped and the new id is still written.
  if (!state) return;
  for (const auto name : kIdentityBoundStateFiles) {
    (void)state->remove_file(name);
  }
}

}  // namespace

base::Result<base::Uuid> rotate_endpoint_identity(const platform::Registry& registry, std::string_view registry_key,
                                                  const paths::ClientPaths& paths) {
  delete_identity_bound_state(paths);
  auto written = credentials::write_endpoint_id(registry, registry_key);
  // The deletions are not undone when the write fails.
  if (!written) return std::unexpected(std::move(written).error().context("failed to rotate endpoint identity in Windows Registry"));
  return written;
}

}  // namespace vpntolvek::runtime
