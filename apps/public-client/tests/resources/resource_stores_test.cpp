/*
 * Runs the desired-state, restriction and management stores against real files in a temporary
 * directory. Documents reach the disk in three ways: through a store's own save, through the
 * fixture's seal, which protects text that a store would refuse, or as raw bytes that are not
 * protected at all. Loads are then checked for the kind of error, which separates a file that
 * cannot be unprotected (ProtectedStore, with a cause) from one that opens but holds an
 * unacceptable document. One test replaces the file layer with one that fails a chosen call and
 * repeats a save until no call is left to fail.
 */
#include "resources/resource_stores.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixtures.hpp"
#include "vpntolvek/base/bytes.hpp"
#include "vpntolvek/platform/fault_file_ops.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::resources {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using tunnel_protocol::ResourceDesiredStateItem;
using Kind = ResourceStoreErrorKind;
using CKind = credentials::CredentialStoreError::Kind;

// A file that cannot be opened reads as an empty string, so a comparison with expected text also
// covers a missing file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces the whole content and writes it unprotected. It follows a symlink, so it must not be
// used on a path that may still be a link.
void spit(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

ResourceDesiredStateItem item(std::uint8_t n, std::string host = "127.0.0.1") {
  return ResourceDesiredStateItem{id(0x11, n).canonical(),
                                  2,
                                  id(0x12, n).canonical(),
                                  3,
                                  id(0x13, n).canonical(),
                                  4,
                                  tunnel_protocol::ResourceIntent::active,
                                  tunnel_protocol::ResourceOriginScheme::http,
                                  tunnel_protocol::ResourceOriginHostKind::ipv4_loopback,
                                  std::move(host),
                                  8080,
                                  tunnel_protocol::ResourceAccessMode::open};
}

// The defaults make a document that belongs to the endpoint the stores are opened for. Passing
// another endpoint gives one that is well formed but has to be refused.
ResourceCacheEnvelope cache(std::vector<ResourceDesiredStateItem> items = {item(1)}, base::Uuid endpoint = kEndpoint) {
  return ResourceCacheEnvelope{1, endpoint, AuthSource::Standard, standard_subject(kAccount), kAgent, kToken,
                               std::move(items)};
}

// A desired-state document of exactly `bytes` bytes of JSON (the origin host pads it).
ResourceCacheEnvelope cache_of_size(std::size_t bytes) {
  // Measures the document with an empty host first and then fills the gap. The letter h needs no
  // escaping in JSON, so one character adds exactly one byte. The requested size must not be below
  // the measured one, or the unsigned subtraction would wrap.
  auto e = cache({item(1, "")});
  const std::size_t base_size = json::to_json(e).size();
  e.entries[0].origin_host.assign(bytes - base_size, 'h');
  return e;
}

ResourceRestrictionEntry restriction(std::uint8_t n) {
  return ResourceRestrictionEntry{id(0x01, n), AuthSource::Standard, standard_subject(kAccount),
                                  kEndpoint,   kAgent,               id(0x02),
                                  3,           id(0x03, n),          4,
                                  id(0x04),    5,                    tunnel_protocol::ResourceRestrictionAction::pause,
                                  {}};
}

ResourceManagementJournalEnvelope journal() {
  return ResourceManagementJournalEnvelope::make(kEndpoint).value();
}

// A new fixture object, and with it a new temporary directory, is made for each test, so files
// never carry over from one test to the next.
class ResourceStoresTest : public ::testing::Test {
 protected:
  paths::ClientPaths paths() const { return paths::ClientPaths{dir_.path() / "data"}; }
  // Stores use the real file calls unless a test passes its own. The pointer is borrowed, so a
  // fault-injecting object has to be declared before the store that uses it.
  credentials::StateEnvironment env(platform::FileOps* ops = &platform::real_file_ops()) const {
    return credentials::StateEnvironment{ops, dir_.path() / "sys"};
  }
  fs::path state(std::string_view name) const { return paths().state_dir() / name; }
  // Opens a new store object on the same path at each call, so a load through a second one reports
  // what is on disk and not what an earlier object remembers.
  std::unique_ptr<ResourceCacheStore> cache_store(platform::FileOps* ops = &platform::real_file_ops()) {
    return open_resource_desired_state_store(paths(), kEndpoint, env(ops)).value();
  }
  std::unique_ptr<ResourceRestrictionStore> restriction_store(base::Uuid endpoint = kEndpoint) {
    return open_resource_restriction_store(paths(), endpoint, env()).value();
  }
  std::unique_ptr<ResourceManagementStore> management_store(platform::FileOps* ops = &platform::real_file_ops()) {
    return open_resource_management_store(paths(), kEndpoint, env(ops)).value();
  }
  // Seals `plaintext` as the named file would be sealed, without the store's checks.
  void seal(std::string_view name, std::optional<std::string_view> label, std::string_view plaintext) {
    credentials::ProtectedStateConfig c;
    c.root = paths().data_dir;
    // Without a label the purpose is left unset, which is how the desired-state file is sealed;
    // the restriction and journal files pass their own labels.
    if (label) c.purpose_label = std::vector<std::uint8_t>(label->begin(), label->end());
    // Four MiB of plaintext and eight MiB protected leave room for documents beyond a store's
    // limit, so that the refusal comes from the load under test and not from this helper.
    c.max_plaintext_bytes = 1 << 22;
    c.max_protected_bytes = 1 << 23;
    c.environment = env();
    // Fatal assertions need a function returning void, and they leave this helper alone, not the
    // test that called it.
    ASSERT_TRUE(credentials::write_protected_state_file(c, state(name), "seal", base::byte_span(plaintext)));
  }

  platform::testing::TempDir dir_{"vt-resstore"};
};

// The nil endpoint is refused while opening, before there is a document to check. The state
// directory is still absent after a valid open, so creating it is left to the first save.
TEST_F(ResourceStoresTest, OpeningRefusesANilEndpointAndTouchesNoFile) {
  EXPECT_EQ(open_resource_desired_state_store(paths(), base::Uuid{}, env()).error().kind(), Kind::InvalidEnvelope);
  EXPECT_EQ(open_resource_restriction_store(paths(), base::Uuid{}, env()).error().kind(), Kind::InvalidEnvelope);
  EXPECT_EQ(open_resource_management_store(paths(), base::Uuid{}, env()).error().kind(), Kind::InvalidEnvelope);
  ASSERT_TRUE(open_resource_management_store(paths(), kEndpoint, env()).has_value());
  EXPECT_FALSE(fs::exists(paths().state_dir()));
}

TEST_F(ResourceStoresTest, MissingFiles) {
  auto c = cache_store();
  EXPECT_EQ(c->load().value(), std::nullopt);
  auto m = management_store();
  EXPECT_EQ(m->load_cache().value(), std::nullopt);
  EXPECT_EQ(m->load_journal().value(), std::nullopt);
  auto r = restriction_store();
  auto empty = r->load().value();
  // Unlike the other two stores, this one answers a missing file with an empty envelope for its
  // endpoint, so a caller cannot tell "never saved" from "saved empty" by the value.
  EXPECT_EQ(empty, ResourceRestrictionEnvelope::empty(kEndpoint).value());
  ASSERT_TRUE(r->save(empty));
  EXPECT_TRUE(fs::is_regular_file(state(kRestrictionFileName)));
  EXPECT_EQ(r->load().value(), empty);
}

TEST_F(ResourceStoresTest, DesiredStateSizeLimit) {
  auto s = cache_store();
  // 262'144 is 256 KiB, the largest JSON text that is accepted. The limit is inclusive: this size
  // is saved and the next test value, one byte longer, is not.
  const auto at_limit = cache_of_size(262'144);
  ASSERT_EQ(json::to_json(at_limit).size(), 262'144u);
  // The streamed part runs only when the assertion fails, so a passing test saves once and the
  // second save merely fetches the error text.
  ASSERT_TRUE(s->save(at_limit)) << s->save(at_limit).error().diagnostic();
  EXPECT_EQ(s->load().value(), at_limit);

  // With the earlier file gone, its absence after the refused save proves that nothing was
  // written. The empty directory shows that no temporary file was started either.
  fs::remove(state(kDesiredStateFileName));
  auto over = s->save(cache_of_size(262'145));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "resource cache is too large");
  EXPECT_FALSE(fs::exists(state(kDesiredStateFileName)));
  EXPECT_EQ(std::distance(fs::directory_iterator(paths().state_dir()), fs::directory_iterator()), 0);
}

TEST_F(ResourceStoresTest, EveryStoreRefusesAFileOfAnotherEndpoint) {
  // Documents written for another endpoint, sealed as each file is sealed.
  auto other_cache = cache({item(1)}, kOtherEndpoint);
  seal(kDesiredStateFileName, std::nullopt, json::to_json(other_cache));
  // The file unprotects and parses without trouble, so the error is InvalidEnvelope and not
  // ProtectedStore: the endpoint inside the document is compared with the one the store was opened
  // for.
  EXPECT_EQ(cache_store()->load().error().kind(), Kind::InvalidEnvelope);

  auto other_restrictions = ResourceRestrictionEnvelope::empty(kOtherEndpoint).value();
  seal(kRestrictionFileName, kRestrictionLabel, json::to_json(other_restrictions));
  EXPECT_EQ(restriction_store()->load().error().kind(), Kind::InvalidEnvelope);

  auto other_journal = ResourceManagementJournalEnvelope::make(kOtherEndpoint).value();
  seal(kManagementJournalFileName, kManagementJournalLabel, json::to_json(other_journal));
  EXPECT_EQ(management_store()->load_journal().error().kind(), Kind::InvalidEnvelope);

  // And a save for another endpoint writes nothing.
  EXPECT_EQ(cache_store()->save(cache({}, kOtherEndpoint)).error().kind(), Kind::InvalidEnvelope);
}

TEST_F(ResourceStoresTest, AFileSealedUnderOneLabelFailsUnderAnother) {
  auto r = restriction_store();
  ASSERT_TRUE(r->save(ResourceRestrictionEnvelope{1, kEndpoint, {restriction(1)}}));
  // The bytes are copied unchanged, so the label is the one thing that does not fit. The journal
  // expects a different label and the desired-state file expects none, and both have to fail.
  fs::copy_file(state(kRestrictionFileName), state(kManagementJournalFileName));
  fs::copy_file(state(kRestrictionFileName), state(kDesiredStateFileName));
  auto journal_load = management_store()->load_journal();
  ASSERT_FALSE(journal_load);
  ASSERT_EQ(journal_load.error().kind(), Kind::ProtectedStore);
  // The cause is read only after the kind has been asserted, because it is dereferenced here
  // without a check of its own.
  EXPECT_EQ(journal_load.error().protected_cause()->kind(), CKind::Crypto);
  auto cache_load = cache_store()->load();
  ASSERT_FALSE(cache_load);
  EXPECT_EQ(cache_load.error().protected_cause()->kind(), CKind::Crypto);
}

TEST_F(ResourceStoresTest, DamagedFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    Kind kind;
    std::optional<CKind> cause;
  };
  // The causes show which check stops the load. A shortened or altered file fails in the
  // cryptography, an empty one by its format, and 2'097'153 bytes, one more than 2 MiB, by size.
  // The last three cases are refused for the kind of file found at the path.
  const std::vector<Case> cases = {
      {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, Kind::ProtectedStore,
       CKind::Crypto},
      {"byte flipped",
       [](const fs::path& p) {
         auto bytes = slurp(p);
         // One bit in the middle changes while the length stays the same, so the size checks
         // cannot be what notices it.
         bytes[bytes.size() / 2] ^= 0x01;
         spit(p, bytes);
       },
       Kind::ProtectedStore, CKind::Crypto},
      {"empty", [](const fs::path& p) { spit(p, ""); }, Kind::ProtectedStore, CKind::InvalidFormat},
      {"too large", [](const fs::path& p) { spit(p, std::string(2'097'153, 'x')); }, Kind::ProtectedStore,
       CKind::BlobTooLarge},
      {"symlink",
       [](const fs::path& p) {
         // The link leads to the intact sealed file, so the load is refused because of the link
         // itself and not because of its content.
         fs::rename(p, p.string() + ".real");
         fs::create_symlink(p.string() + ".real", p);
       },
       Kind::ProtectedStore, CKind::ReparsePoint},
      {"directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       Kind::ProtectedStore, CKind::NotRegularFile},
      {"fifo",
       [](const fs::path& p) {
         // An ordinary blocking open of a FIFO waits until a writer appears. The load has to come
         // back with NotRegularFile instead of hanging here.
         fs::remove(p);
         ASSERT_TRUE(platform::testing::make_fifo(p));
       },
       Kind::ProtectedStore, CKind::NotRegularFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round may have left a directory, a FIFO or a link with its renamed target, so
    // the whole state directory is cleared before the next good save.
    fs::remove_all(paths().state_dir());
    auto s = restriction_store();
    ASSERT_TRUE(s->save(ResourceRestrictionEnvelope{1, kEndpoint, {restriction(1)}}));
    c.damage(state(kRestrictionFileName));
    auto loaded = s->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind);
    if (c.cause) {
      ASSERT_TRUE(loaded.error().protected_cause());
      EXPECT_EQ(loaded.error().protected_cause()->kind(), *c.cause);
    }
  }
}

TEST_F(ResourceStoresTest, DocumentFaultsAfterUnprotecting) {
  const std::string good = json::to_json(ResourceRestrictionEnvelope{1, kEndpoint, {restriction(1)}});
  // These texts are sealed correctly, so the errors come from the document checks. The last one is
  // 1 MiB plus one byte of spaces, which is not valid JSON either; getting TooLarge and not
  // Malformed shows that the size is judged before parsing.
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"not json", Kind::Malformed},
      {replaced(good, R"("version":1)", R"("version":2)"), Kind::UnsupportedVersion},
      {std::string(1'048'577, ' '), Kind::TooLarge},
  };
  for (const auto& [text, kind] : cases) {
    seal(kRestrictionFileName, kRestrictionLabel, text);
    // The message is cut to 40 characters so that the oversized case cannot flood the test output.
    EXPECT_EQ(restriction_store()->load().error().kind(), kind) << text.substr(0, 40);
  }
}

TEST_F(ResourceStoresTest, SetAsideJournal) {
  auto m = management_store();
  EXPECT_FALSE(m->set_aside_journal().value());  // nothing to set aside

  // The seal is good but the text is no journal. Setting it aside works all the same, so it does
  // not depend on the document being readable.
  seal(kManagementJournalFileName, kManagementJournalLabel, "damaged");
  spit(state(kManagementJournalQuarantineName), "older copy");
  ASSERT_TRUE(m->set_aside_journal().value());
  EXPECT_FALSE(fs::exists(state(kManagementJournalFileName)));
  // The older copy is overwritten by the move, so at most one journal is kept aside at a time.
  EXPECT_NE(slurp(state(kManagementJournalQuarantineName)), "older copy");
  EXPECT_EQ(m->load_journal().value(), std::nullopt);

  // A link is moved as a link; what it names stays where it is.
  const fs::path outside = dir_.path() / "outside";
  spit(outside, "not ours");
  fs::create_symlink(outside, state(kManagementJournalFileName));
  ASSERT_TRUE(m->set_aside_journal().value());
  EXPECT_TRUE(fs::is_symlink(state(kManagementJournalQuarantineName)));
  EXPECT_EQ(slurp(outside), "not ours");

  // A directory is moved too when no directory holds the new name.
  fs::remove(state(kManagementJournalQuarantineName));
  // A POSIX rename cannot put a directory over something that is not one, so the link left from
  // the previous step had to be removed first.
  fs::create_directory(state(kManagementJournalFileName));
  ASSERT_TRUE(m->set_aside_journal().value());
  EXPECT_TRUE(fs::is_directory(state(kManagementJournalQuarantineName)));

  // Setting aside leaves the path free, so an ordinary save and load work again without opening a
  // new store.
  ASSERT_TRUE(m->save_journal(journal()));
  EXPECT_EQ(m->load_journal().value(), journal());
}

// A fault on each file call of each save in turn: the file then reads as the
// old document or as the new one, never as anything else.
TEST_F(ResourceStoresTest, AFaultOnEveryFileCallOfASaveLeavesOldOrNew) {
  platform::FaultInjectingFileOps faults;
  auto faulty = open_resource_desired_state_store(paths(), kEndpoint, env(&faults)).value();
  // Old documents are written and results are read through a store with real file calls, so
  // neither step can hit the injected fault or use up its call number.
  auto reader = cache_store();
  const auto old_doc = cache({item(1)});
  const auto new_doc = cache({item(1), item(2)});
  std::size_t failed_saves = 0;
  // Fails call 1, then call 2 and so on. If a save made 12 calls, rounds 1 to 12 would each meet a
  // fault and round 13 would run clean and end the loop. The bound of 500 stops a loop that never
  // gets there.
  for (std::size_t n = 1;; ++n) {
    ASSERT_LT(n, 500u);
    faults.clear_faults();
    ASSERT_TRUE(reader->save(old_doc));
    faults.reset_log();
    faults.fail_call(n);
    auto saved = faulty->save(new_doc);
    // Taken before the faults are cleared, since it decides whether this round met a fault at all.
    const bool hit = faults.any_failed();
    faults.clear_faults();
    auto now = reader->load();
    ASSERT_TRUE(now) << "call " << n << ": " << now.error().diagnostic();
    ASSERT_TRUE(*now);
    EXPECT_TRUE(**now == old_doc || **now == new_doc) << "call " << n;
    // A save may succeed although a call failed, so success is not treated as an error here; the
    // file still has to hold one of the two documents.
    if (!saved) {
      ++failed_saves;
      EXPECT_EQ(saved.error().kind(), Kind::ProtectedStore);
      // Only a failure after the replace may leave the new document in place.
      if (saved.error().protected_cause()->kind() != CKind::DurabilityUncertain) {
        EXPECT_EQ(**now, old_doc);
      }
    }
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(paths().state_dir())) {
      // The document itself has the extension .v1 and everything else in the directory must have
      // none, so a leftover temporary file with an extension is caught.
      EXPECT_EQ(e.path().extension(), e.path().filename() == kDesiredStateFileName ? ".v1" : "") << e.path();
    }
    if (!hit) break;  // the save ran past its last call
  }
  // Guards against a test that proves nothing, such as one where the injected faults never reach
  // the save.
  EXPECT_GT(failed_saves, 5u);
}

// One store object looks after two files. Saving the journal must neither create the cache file
// nor make the cache load return something.
TEST_F(ResourceStoresTest, ManagementCacheAndJournalFilesAreSeparate) {
  auto m = management_store();
  ASSERT_TRUE(m->save_journal(journal()));
  EXPECT_TRUE(fs::exists(state(kManagementJournalFileName)));
  EXPECT_FALSE(fs::exists(state(kManagementCacheFileName)));
  EXPECT_EQ(m->load_cache().value(), std::nullopt);
}

}  // namespace
}  // namespace vpntolvek::resources
