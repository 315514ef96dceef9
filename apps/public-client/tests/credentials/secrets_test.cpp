// Known test tokens go through every path of the credential files, good and
// failing; afterwards no file under the temporary root and no error text
// holds any of them in the clear.

#include <gtest/gtest.h>

#include "credentials/attestation.hpp"
#include "credentials/credential.hpp"
#include "credentials/dralvex_intent.hpp"
#include "credentials/dralvex_replies.hpp"
#include "credentials/endpoint_identity.hpp"
#include "credentials/refresh_operation.hpp"
#include "credentials/revocation.hpp"
#include "fixtures.hpp"
#include "test_root.hpp"
#include "vpntolvek/platform/fault_file_ops.hpp"

namespace vpntolvek::credentials {
namespace {

namespace fs = std::filesystem;

// Collects the text of each failure passed to note, so that one search at the end covers them all.
class SecretsTest : public ::testing::Test {
 protected:
  // Successes are ignored on purpose: a step may pass or fail, and only the wording of a failure
  // matters here. A new error type needs a describe overload before it can be noted.
  template <class R>
  void note(const R& result) {
    if (!result.has_value()) errors_.push_back(describe(result.error()));
  }
  // The diagnostic is joined to the message so that a token in either one is found.
  static std::string describe(const CredentialStoreError& e) { return e.message() + " " + e.diagnostic(); }
  // Takes the whole chain and not just the outermost message, since a token could sit in an
  // underlying cause.
  static std::string describe(const base::Error& e) {
    std::string all;
    for (const auto& line : e.chain()) all += line + "\n";
    return all;
  }
  static std::string describe(IntentFault f) { return std::string(intent_fault_message(f)); }
  static std::string describe(const json::ReadError& e) { return e.message(); }
  static std::string describe(const CredentialIdentityAttestationError& e) { return e.message(); }

  StatePaths paths() const { return StatePaths::for_product_data_dir(root_.data_dir()); }

  test::TempRoot root_;
  std::vector<std::string> errors_;
};

TEST_F(SecretsTest, NoTokenAppearsInFilesOrErrorTexts) {
  // Each token has its own place, so a hit tells where it came from: the first two belong to the
  // standard and Dralvex credentials, then come the revocation, the poll token and the service
  // replies.
  const std::vector<std::string> tokens = {test::token(0xE1), test::token(0xE2), test::token(0xE3),
                                           "poll-token-secret-0123456789", test::token(0xE4)};
  const auto endpoint = load_or_create_endpoint_id(platform::Registry(root_.system_root()), kDefaultRegistryKey);
  ASSERT_TRUE(endpoint.has_value());
  auto standard = test::standard_credential(0xE1);
  // Both credentials take the registered endpoint, so loading with it follows the matching path
  // and loading with the other endpoint follows the mismatch path.
  standard.endpoint_id = *endpoint;
  auto dralvex = test::dralvex_credential(5, 0xE2);
  dralvex.endpoint_id = *endpoint;

  // The credential store: save, load, a legacy file, a mismatch, failing steps.
  auto store = StandardCredentialStore::create(paths(), root_.environment()).value();
  note(store->save(standard));
  note(store->load(*endpoint));
  note(store->load(test::kOtherEndpoint));
  note(store->save(dralvex));
  auto invalid = dralvex.clone();
  // An expiry of zero makes the copy invalid while it still carries the real token, so the refusal
  // has something it could leak.
  invalid.expires_at_unix_seconds = 0;
  note(store->save(invalid));
  {
    std::string legacy(standard.encode().view());
    // The replaced text is 11 characters: nine for the quoted name, one for the colon and one for
    // the digit. The token stays in the altered document.
    legacy.replace(legacy.find(R"("version":2)"), 11, R"("version":1)");
    note(decode_agent_credential(legacy));
    note(decode_agent_credential(legacy + "garbage"));
  }
  // Arms the fault at calls 1, 4, 7 and so on up to 58, which spreads the failures over the steps
  // of a save and load. The step of three flips n between odd and even, so the two credentials
  // alternate.
  for (std::size_t n = 1; n < 60; n += 3) {
    // The store's environment holds a pointer to this object, so it is declared before the store
    // and outlives it.
    platform::FaultInjectingFileOps ops;
    ops.fail_call(n);
    auto faulty = StandardCredentialStore::create(paths(), root_.environment(&ops)).value();
    note(faulty->save(n % 2 ? standard : dralvex));
    note(faulty->load(*endpoint));
  }
  // Runs on whatever state the injected failures left behind, now with the real file operations.
  note(repair_credential_identity_attestation(RepairContext{root_.environment(), root_.data_dir()}));

  // The refresh operation.
  auto refresh = RefreshOperationStore::create(paths(), root_.environment()).value();
  auto record = RefreshOperationRecord::create(base::Uuid::random_v4(), dralvex);
  ASSERT_TRUE(record.has_value());
  note(refresh->save(*record));
  note(refresh->load());
  note(RefreshOperationRecord::create(base::Uuid::random_v4(), invalid));

  // The revocation outbox.
  auto outbox = DralvexRevocationOutbox::create(paths(), root_.environment()).value();
  CredentialRevocationRecord pending{PendingRemoteRevocation{
      2, base::Uuid::random_v4(),
      CredentialRevocationSubject{DralvexRevocationSubject{test::kAgent, *endpoint, test::kTenant, 5}},
      base::SecretString(tokens[2])}};
  note(outbox->save(pending));
  note(outbox->load());
  // The added space makes the text differ from the encoder's own output while the token is still
  // inside it.
  note(decode_revocation_record(std::string(pending.encode().view()) + " "));

  // The intent file.
  auto intents = DralvexIntentFile::create(paths(), root_.environment()).value();
  DralvexIntent intent;
  intent.intent_id = base::Uuid::random_v4();
  intent.endpoint_id = *endpoint;
  intent.contract_id = 5;
  intent.installation_code = 9;
  intent.revision = 1;
  intent.created_at_unix_seconds = intent.updated_at_unix_seconds = 100;
  intent.poll = WirePollMetadata{{base::Uuid::random_v4()}, base::SecretString(tokens[3]), 200};
  note(intents->save(intent));
  note(intents->load(*endpoint));
  note(intents->load(test::kOtherEndpoint));
  auto bad_intent = intent.clone();
  // The tab is appended, so the original token remains a substring and the final search would
  // still find it.
  bad_intent.poll->token = base::SecretString(tokens[3] + "\t");
  note(intents->save(bad_intent));

  // Replies carrying tokens, well- and ill-formed.
  const std::string reply = R"({"status":"authorized","access_token":")" + tokens[4] +
                            R"(","token_type":"Bearer","expires_in":60,"refresh_token":")" + tokens[4] +
                            R"(","refresh_token_expires_at":"t","enrollment_id":"e","tenant_id":"t","agent_id":"a",)"
                            R"("resource_id":"r","endpoint_id":"p","contract_id":2})";
  note(deserialize_exchange_response(reply));
  note(deserialize_exchange_response(reply + ","));
  // Cuts off the closing brace and adds an unknown member before a new one, so the reply is valid
  // JSON with a field too many.
  note(deserialize_exchange_response(reply.substr(0, reply.size() - 1) + R"(,"x":1})"));

  // Without at least one recorded error the following loop would pass without checking anything.
  ASSERT_FALSE(errors_.empty());
  for (const auto& text : errors_) {
    for (const auto& token : tokens) EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
  // The walk starts at the top of the temporary root, so it covers the system root as well as the
  // data directory. The count guards against a pass over an empty tree.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string content = test::slurp(entry.path());
    for (const auto& token : tokens) EXPECT_EQ(content.find(token), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 6u);  // four protected files, the attestation, the registry value, the machine key
}

}  // namespace
}  // namespace vpntolvek::credentials
