/*
 * Exercises reading, writing and removing one protected file in a state directory on the real file
 * system. A config made from a temporary root feeds the three calls, and the checks then look at
 * the returned error kind and at what is left on disk. Later tests swap in file operations that
 * fail at a chosen call, or that replace the state directory in mid-write, to pin down which
 * record survives an interrupted update. The ownership test expects uid and gid 0, so the process
 * has to be able to own files as root.
 */
#include "credentials/protected_state.hpp"

#include <gtest/gtest.h>

#include "test_root.hpp"
#include "vpntolvek/platform/fault_file_ops.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::credentials {
namespace {

namespace fs = std::filesystem;
using base::byte_span;
using Kind = CredentialStoreError::Kind;

// Drops the value and keeps the error, so a read can share one StoreResult<> variable with write
// and remove in the loops below.
template <class T>
StoreResult<> as_void(StoreResult<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The test framework builds a new fixture object for each test, so each one starts with its own
// TempRoot and no state left by another.
class ProtectedStateTest : public ::testing::Test {
 protected:
  // Passing ops replaces the real file calls with ones that can fail on demand. Both size limits
  // are equal on purpose: a plaintext of exactly 4096 bytes passes the first limit, and its
  // protected form then breaks the second.
  ProtectedStateConfig config(platform::FileOps* ops = &platform::real_file_ops()) const {
    ProtectedStateConfig c;
    c.root = root_.data_dir();
    c.max_plaintext_bytes = 4096;
    c.max_protected_bytes = 4096;
    c.environment = root_.environment(ops);
    return c;
  }
  fs::path file() const { return root_.state_dir() / "sample.v1"; }

  test::TempRoot root_;
};

TEST_F(ProtectedStateTest, WritesReadsAndRemoves) {
  const auto c = config();
  auto missing = read_protected_state_file(c, file());
  // A missing file is not an error. The outer result succeeds and the optional inside it is empty,
  // so callers have to test both levels.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(fs::is_directory(root_.state_dir()));  // the first read creates the directory

  const std::string record = R"({"version":1,"secret":"sample-secret-value"})";
  ASSERT_TRUE(write_protected_state_file(c, file(), "sample", byte_span(record)).has_value());
  const std::string on_disk = test::slurp(file());
  // The stored bytes must not contain the secret, nor start like the JSON record that went in.
  EXPECT_EQ(on_disk.find("sample-secret-value"), std::string::npos);
  EXPECT_NE(on_disk.front(), '{');

  auto read = read_protected_state_file(c, file());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->view(), record);

  ASSERT_TRUE(remove_protected_state_file(c, file()).has_value());
  EXPECT_FALSE(fs::exists(file()));
  // Removing a file that is already gone succeeds, so a clean-up can be repeated.
  EXPECT_TRUE(remove_protected_state_file(c, file()).has_value());
  // Zero entries also shows that the write and the removals left no temporary or helper file in
  // the state directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.state_dir()), fs::directory_iterator()), 0);
}

TEST_F(ProtectedStateTest, OwnerAndModesAreRootOnly) {
  const auto c = config();
  // The directory and the file exist beforehand with every permission bit set, so the write has to
  // tighten what it finds and cannot pass merely by creating things with good modes.
  fs::create_directories(root_.state_dir());
  fs::permissions(root_.state_dir(), fs::perms::all);
  test::spit(file(), "placeholder");
  fs::permissions(file(), fs::perms::all);
  ASSERT_TRUE(write_protected_state_file(c, file(), "sample", byte_span("record")).has_value());
  EXPECT_EQ(fs::status(root_.state_dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& p : {root_.state_dir(), file()}) {
    // The standard library's status call gives no owner, so uid and gid come from the platform's
    // own stat.
    auto st = platform::real_file_ops().stat_at(platform::kCurrentDirectory, p.string());
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->uid, 0u) << p;
    EXPECT_EQ(st->gid, 0u) << p;
  }
  // A read re-applies the file's permissions.
  fs::permissions(file(), fs::perms::all);
  ASSERT_TRUE(read_protected_state_file(c, file()).has_value());
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProtectedStateTest, AChangedByteIsACryptoError) {
  const auto c = config();
  ASSERT_TRUE(write_protected_state_file(c, file(), "sample", byte_span("record")).has_value());
  std::string blob = test::slurp(file());
  // The XOR flips a single bit in the middle and keeps the length, so the read gets past the size
  // checks and fails when the content is unprotected.
  blob[blob.size() / 2] ^= 0x20;
  test::spit(file(), blob);
  auto r = read_protected_state_file(c, file());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Crypto);
  // The code follows the same rule as hresult_from_error: 0x80070000 combined with 13 is
  // 0x8007000D, which is -2147024883 as a signed 32-bit number.
  EXPECT_EQ(r.error().message(), "credential protection failed during Unprotect (code -2147024883)");
}

TEST_F(ProtectedStateTest, ALabelSeparatesStores) {
  auto labelled = config();
  labelled.purpose_label = std::vector<std::uint8_t>{'a', 'b', 'c'};
  ASSERT_TRUE(write_protected_state_file(labelled, file(), "sample", byte_span("record")).has_value());
  // This read with the same label has to work first. It shows that the file is good, so the
  // failure below comes from the differing label alone.
  ASSERT_TRUE(read_protected_state_file(labelled, file()).has_value());
  auto r = read_protected_state_file(config(), file());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Crypto);
}

TEST_F(ProtectedStateTest, AStateFileWithASecondHardLinkIsRefusedAndNotReowned) {
  const auto c = config();
  ASSERT_TRUE(write_protected_state_file(c, file(), "sample", byte_span("record")).has_value());
  const auto twin = root_.path() / "twin";
  fs::create_hard_link(file(), twin);
  // Both names share one inode, so a mode change made through either shows at the other. Group
  // read makes this mode differ from the owner-only one that the store applies, which is how a
  // forbidden re-apply would be noticed.
  fs::permissions(twin, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto before = fs::status(twin).permissions();
  auto read = read_protected_state_file(c, file());
  ASSERT_FALSE(read.has_value());
  // A second hard link is reported under the same kind as a symbolic link.
  EXPECT_EQ(read.error().kind(), Kind::ReparsePoint);
  auto write = write_protected_state_file(c, file(), "sample", byte_span("other"));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind(), Kind::ReparsePoint);
  EXPECT_EQ(fs::status(twin).permissions(), before);
  // Had the write renamed a new file over the old name, the twin would be the last link to its
  // inode and the count would be 1.
  EXPECT_EQ(fs::hard_link_count(twin), 2u);
}

TEST_F(ProtectedStateTest, LinksAreReparsePoints) {
  const auto c = config();
  // The state directory itself a link.
  fs::create_directories(root_.path() / "elsewhere");
  // Just the data directory is made here, because the state directory's name must be free for the
  // link.
  fs::create_directories(root_.data_dir());
  fs::create_directory_symlink(root_.path() / "elsewhere", root_.state_dir());
  for (int op = 0; op < 3; ++op) {
    // The op number picks read (0), write (1) or remove (2); all three have to refuse the link
    // with the same kind and text.
    StoreResult<> r = op == 0   ? as_void(read_protected_state_file(c, file()))
                      : op == 1 ? write_protected_state_file(c, file(), "sample", byte_span("record"))
                                : remove_protected_state_file(c, file());
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_EQ(r.error().kind(), Kind::ReparsePoint) << op;
    EXPECT_EQ(r.error().message(), "agent credential path is a reparse point");
  }
  // The link's target stays empty, so the refused write did not create anything through it first.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.path() / "elsewhere"), fs::directory_iterator()), 0);
  // This deletes the link and not its target, which frees the name for a real state directory in
  // the steps below.
  fs::remove(root_.state_dir());

  // An ancestor of the product data directory a link.
  fs::create_directory_symlink(root_.data_dir(), root_.path() / "data-link");
  auto via_link = config();
  via_link.root = root_.path() / "data-link";
  // The path is built from the linked root, so it agrees with the config. Using file() here could
  // fail as InvalidPath and would not show that the link is what gets refused.
  auto r = read_protected_state_file(via_link, via_link.root / "state" / "sample.v1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::ReparsePoint);

  // The file a link.
  ASSERT_TRUE(write_protected_state_file(c, file(), "sample", byte_span("record")).has_value());
  // The link will point to a properly protected file. An implementation that followed it would
  // read the record successfully, so a refusal can only come from noticing the link.
  fs::rename(file(), root_.path() / "moved");
  fs::create_symlink(root_.path() / "moved", file());
  auto read_link = read_protected_state_file(c, file());
  ASSERT_FALSE(read_link.has_value());
  EXPECT_EQ(read_link.error().kind(), Kind::ReparsePoint);
  auto write_link = write_protected_state_file(c, file(), "sample", byte_span("other"));
  ASSERT_FALSE(write_link.has_value());
  EXPECT_EQ(write_link.error().kind(), Kind::ReparsePoint);
  auto remove_link = remove_protected_state_file(c, file());
  ASSERT_FALSE(remove_link.has_value());
  EXPECT_EQ(remove_link.error().kind(), Kind::ReparsePoint);
  // Even a remove leaves the link in place and does not unlink it.
  EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(ProtectedStateTest, ADirectoryOrFifoIsNotARegularFile) {
  const auto c = config();
  // This makes a directory under the record's own name, along with the missing parents.
  fs::create_directories(file());
  for (int op = 0; op < 3; ++op) {
    StoreResult<> r = op == 0   ? as_void(read_protected_state_file(c, file()))
                      : op == 1 ? write_protected_state_file(c, file(), "sample", byte_span("record"))
                                : remove_protected_state_file(c, file());
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_EQ(r.error().kind(), Kind::NotRegularFile) << op;
    EXPECT_EQ(r.error().message(), "agent credential is not a regular file");
  }
  // A plain remove is enough because the directory is empty; the refused write must not have put
  // anything in it.
  fs::remove(file());
  ASSERT_TRUE(platform::testing::make_fifo(file()));
  auto r = read_protected_state_file(c, file());  // must not block on the FIFO
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::NotRegularFile);
  fs::remove(file());
  // A file in place of the state directory.
  fs::remove_all(root_.state_dir());
  // The state directory itself gets the same kind when something other than a directory holds its
  // name.
  test::spit(root_.state_dir(), "x");
  auto dir = read_protected_state_file(c, file());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind(), Kind::NotRegularFile);
}

TEST_F(ProtectedStateTest, SizeAndNameLimits) {
  auto c = config();
  fs::create_directories(root_.state_dir());
  test::spit(file(), "");
  // On a read, an empty file is a format error, while an empty plaintext on a write is a size
  // error further down.
  EXPECT_EQ(read_protected_state_file(c, file()).error().kind(), Kind::InvalidFormat);
  // These two sizes sit on either side of the limit. 4097 bytes are refused for their size; 4096
  // are let through and fail later, because a run of x characters is not a protected blob.
  test::spit(file(), std::string(4097, 'x'));
  EXPECT_EQ(read_protected_state_file(c, file()).error().kind(), Kind::BlobTooLarge);
  test::spit(file(), std::string(4096, 'x'));
  EXPECT_EQ(read_protected_state_file(c, file()).error().kind(), Kind::Crypto);

  // BlobTooLarge covers both ends of the allowed plaintext range here: no bytes at all, and one
  // byte more than 4096.
  EXPECT_EQ(write_protected_state_file(c, file(), "sample", {}).error().kind(), Kind::BlobTooLarge);
  EXPECT_EQ(write_protected_state_file(c, file(), "sample", byte_span(std::string(4097, 'x'))).error().kind(),
            Kind::BlobTooLarge);
  // The plaintext fits but its protected form does not.
  EXPECT_EQ(write_protected_state_file(c, file(), "sample", byte_span(std::string(4096, 'x'))).error().kind(),
            Kind::BlobTooLarge);
  // The kind argument is held to a narrow set of characters: a dot, a space, a slash and an empty
  // name are refused as InvalidPath although the target path itself is fine.
  for (std::string_view kind : {"a.b", "a b", "", "a/b"}) {
    EXPECT_EQ(write_protected_state_file(c, file(), kind, byte_span("r")).error().kind(), Kind::InvalidPath) << kind;
  }
  // The file has to lie directly in the state directory of the configured root. Refused are a file
  // one level too high, one level too deep, and one in a directory called state under another
  // parent.
  for (const fs::path& bad : {root_.data_dir() / "sample.v1", root_.state_dir() / "sub" / "sample.v1",
                              root_.path() / "state" / "sample.v1"}) {
    EXPECT_EQ(read_protected_state_file(c, bad).error().kind(), Kind::InvalidPath) << bad;
  }
}

TEST_F(ProtectedStateTest, LayoutCheck) {
  const auto good = StatePaths::for_product_data_dir(root_.data_dir());
  EXPECT_TRUE(check_state_layout(good).has_value());
  auto bad = good;
  bad.credential_file = good.state_dir / "other.v1";
  EXPECT_EQ(check_state_layout(bad).error().kind(), Kind::InvalidPath);
  // Starting again from the good layout keeps to one wrong field at a time, so each check is
  // tested alone.
  bad = good;
  bad.state_dir = root_.path() / "state";
  EXPECT_EQ(check_state_layout(bad).error().kind(), Kind::InvalidPath);
}

TEST_F(ProtectedStateTest, AFailedDirectoryFlushAfterTheReplaceIsDurabilityUncertain) {
  platform::FaultInjectingFileOps ops;
  const auto c = config(&ops);
  ASSERT_TRUE(write_protected_state_file(c, file(), "sample", byte_span("old")).has_value());
  // The first write used the same object, so its calls are cleared from the log before the write
  // under test.
  ops.reset_log();
  ops.fail_op(platform::FileOp::Sync, 2);  // 1: the temporary file, 2: the directory
  auto r = write_protected_state_file(c, file(), "sample", byte_span("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::DurabilityUncertain);
  EXPECT_EQ(r.error().message(), "credential update committed with uncertain durability");
  ops.clear_faults();
  // The rename came before the failing flush, so the new record is already readable. A caller that
  // gets DurabilityUncertain must treat the update as made and must not assume the old record is
  // still there. Faults are cleared first so that the read itself cannot be hit.
  EXPECT_EQ(read_protected_state_file(c, file())->value().view(), "new");
}

// Each file call of a write fails in turn: the result is an error of the
// step, the file keeps the old record unless the replace happened (then the
// error is DurabilityUncertain), and no temporary file stays behind.
TEST_F(ProtectedStateTest, EveryFailingStepOfAWrite) {
  {
    // The old record has to exist before the probe, so that the probe counts the calls of a
    // replacement, as in the loop, and not those of a first write into an empty root.
    const auto c = config();
    ASSERT_TRUE(write_protected_state_file(c, file(), "sample", byte_span("old")).has_value());
  }
  platform::FaultInjectingFileOps probe;
  ASSERT_TRUE(write_protected_state_file(config(&probe), file(), "sample", byte_span("new")).has_value());
  // The length of a fault-free write's log sets how many positions the loop has to try.
  const std::size_t calls = probe.calls().size();
  std::size_t failures = 0;
  for (std::size_t n = 1; n <= calls; ++n) {
    // The previous round may have committed the new record, so each round first puts the old one
    // back with the real file calls.
    ASSERT_TRUE(write_protected_state_file(config(), file(), "sample", byte_span("old")).has_value());
    platform::FaultInjectingFileOps ops;
    ops.fail_call(n);
    auto r = write_protected_state_file(config(&ops), file(), "sample", byte_span("new"));
    // This read uses the real calls too, so it reports the state on disk and is untouched by the
    // injected failure.
    auto now = read_protected_state_file(config(), file());
    ASSERT_TRUE(now.has_value() && now->has_value()) << n;
    // Some failures may be tolerated by the writer. A reported success then has to mean that the
    // new record is really in place.
    if (r.has_value()) {
      EXPECT_EQ((*now)->view(), "new") << n;
      continue;
    }
    ++failures;
    if (r.error().kind() == Kind::DurabilityUncertain) {
      EXPECT_EQ((*now)->view(), "new") << n;
    } else {
      EXPECT_EQ((*now)->view(), "old") << n << " " << r.error().message();
    }
    // One entry is the record itself; a temporary file left behind would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.state_dir()), fs::directory_iterator()), 1) << n;
  }
  // This guards the test itself: if injected failures stopped reaching the writer, all rounds
  // would succeed and the loop would prove nothing. With 20 calls, at least 11 have to end in an
  // error.
  EXPECT_GT(failures, calls / 2);
}

TEST_F(ProtectedStateTest, EveryFailingStepOfARemove) {
  platform::FaultInjectingFileOps probe;
  // The record is written with the real calls, so the probe's log holds just the calls of the
  // removal.
  ASSERT_TRUE(write_protected_state_file(config(), file(), "sample", byte_span("old")).has_value());
  ASSERT_TRUE(remove_protected_state_file(config(&probe), file()).has_value());
  const std::size_t calls = probe.calls().size();
  for (std::size_t n = 1; n <= calls; ++n) {
    ASSERT_TRUE(write_protected_state_file(config(), file(), "sample", byte_span("old")).has_value());
    platform::FaultInjectingFileOps ops;
    ops.fail_call(n);
    auto r = remove_protected_state_file(config(&ops), file());
    // An uncertain result counts as removed: the name is already gone and only its durability is
    // in doubt. With other errors the file must still be there, so a caller can try again.
    if (r.has_value() || r.error().kind() == Kind::DurabilityUncertain) {
      EXPECT_FALSE(fs::exists(file())) << n;
    } else {
      EXPECT_TRUE(fs::exists(file())) << n;
    }
  }
}

// These texts are compared whole, so a change of wording, or of how a present or absent code is
// shown, fails here.
TEST(CredentialStoreErrorTest, Texts) {
  EXPECT_EQ(CredentialStoreError::io(CredentialStoreOperation::Replace, 5).message(),
            "credential store I/O failed during Replace (code Some(5))");
  EXPECT_EQ(CredentialStoreError::io(CredentialStoreOperation::PrepareState, std::nullopt).message(),
            "credential store I/O failed during PrepareState (code None)");
  EXPECT_EQ(CredentialStoreError::invalid_credential(CredentialValidationError::InvalidTimestamps).message(),
            "agent credential timestamps are invalid");
  EXPECT_EQ(CredentialStoreError::unsupported_platform().message(), "secure credential store is unavailable");
  EXPECT_EQ(CredentialStoreError::crypto(CredentialCryptoOperation::Protect, -5).message(),
            "credential protection failed during Protect (code -5)");
  // A positive code is combined with 0x80070000: 5 gives 0x80070005, which is -2147024891 when
  // signed. Zero and negative values pass through unchanged.
  EXPECT_EQ(hresult_from_error(5), -2147024891);
  EXPECT_EQ(hresult_from_error(0), 0);
  EXPECT_EQ(hresult_from_error(-7), -7);
}

}  // namespace
}  // namespace vpntolvek::credentials

namespace vpntolvek::credentials {
namespace {

// Forwards to the real calls; when the temporary file is created, swaps the
// state directory for another one, as someone racing the writer would.
class SwappingFileOps final : public platform::FileOps {
 public:
  explicit SwappingFileOps(std::function<void()> swap) : swap_(std::move(swap)) {}
  // The overrides below hand their work to this object, so what reaches the disk is real and only
  // the timing of the swap is added.
  platform::FileOps& r = platform::real_file_ops();
  platform::SysResult<platform::Fd> open_at(platform::Fd d, std::string_view n, platform::OpenKind k,
                                            std::uint32_t m) override {
    auto fd = r.open_at(d, n, k, m);
    // The real open comes first, so the temporary file already exists in the old directory when
    // the swap happens. The exchange empties swap_ before the call, so a second exclusive create
    // cannot swap again.
    if (k == platform::OpenKind::CreateExclusive && swap_) std::exchange(swap_, nullptr)();
    return fd;
  }
  void close(platform::Fd fd) override { r.close(fd); }
  platform::SysResult<platform::FileStat> stat(platform::Fd fd) override { return r.stat(fd); }
  platform::SysResult<platform::FileStat> stat_at(platform::Fd d, std::string_view n) override { return r.stat_at(d, n); }
  platform::SysResult<void> mkdir_at(platform::Fd d, std::string_view n, std::uint32_t m) override {
    return r.mkdir_at(d, n, m);
  }
  platform::SysResult<std::size_t> read(platform::Fd fd, void* b, std::size_t s) override { return r.read(fd, b, s); }
  platform::SysResult<std::size_t> write(platform::Fd fd, const void* b, std::size_t s) override {
    return r.write(fd, b, s);
  }
  platform::SysResult<void> sync(platform::Fd fd) override { return r.sync(fd); }
  platform::SysResult<void> rename_at(platform::Fd a, std::string_view f, platform::Fd b, std::string_view t) override {
    return r.rename_at(a, f, b, t);
  }
  platform::SysResult<void> unlink_at(platform::Fd d, std::string_view n, bool dir) override {
    return r.unlink_at(d, n, dir);
  }
  platform::SysResult<void> chown(platform::Fd fd, std::uint32_t u, std::uint32_t g) override { return r.chown(fd, u, g); }
  platform::SysResult<void> chmod(platform::Fd fd, std::uint32_t m) override { return r.chmod(fd, m); }
  platform::SysResult<void> remove_xattr(platform::Fd fd, std::string_view n) override { return r.remove_xattr(fd, n); }
  platform::SysResult<bool> has_xattr(platform::Fd fd, std::string_view n) override { return r.has_xattr(fd, n); }
  platform::SysResult<void> lock_exclusive(platform::Fd fd, std::stop_token stop) override {
    return r.lock_exclusive(fd, std::move(stop));
  }
  platform::SysResult<void> random_bytes(void* b, std::size_t s) override { return r.random_bytes(b, s); }

 private:
  // Empty once it has run, which is what the test in open_at relies on.
  std::function<void()> swap_;
};

TEST(ProtectedStateSwap, ADirectorySwappedDuringAWriteStopsIt) {
  test::TempRoot root;
  const auto state = root.state_dir();
  // The first round puts an ordinary directory in the old one's place, the second a link to
  // another directory. Both have to be noticed.
  for (bool with_link : {false, true}) {
    // Each round starts without the earlier trees, because the rename in the callback needs the
    // name moved to be free.
    fs::remove_all(root.data_dir());
    fs::remove_all(root.path() / "moved");
    // The callback captures by reference and runs inside the write call below, after the writer
    // has opened the directory but before it has finished.
    SwappingFileOps ops([&] {
      fs::rename(state, root.path() / "moved");
      if (with_link) {
        fs::create_directory(root.path() / "elsewhere");
        fs::create_directory_symlink(root.path() / "elsewhere", state);
      } else {
        fs::create_directory(state);
      }
    });
    ProtectedStateConfig c;
    c.root = root.data_dir();
    c.max_plaintext_bytes = c.max_protected_bytes = 4096;
    c.environment = root.environment(&ops);
    auto r = write_protected_state_file(c, state / "sample.v1", "sample", base::byte_span("record"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CredentialStoreError::Kind::ReparsePoint);
    // The temporary file was created before the move, so it has to be cleaned up in the moved
    // directory. A clean-up that went by path would look in the replacement and leave the file
    // here.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / "moved"), fs::directory_iterator()), 0);
    // The existence check follows links, so in the second round it also covers the directory
    // behind the link.
    EXPECT_FALSE(fs::exists(state / "sample.v1"));
    fs::remove_all(root.path() / "elsewhere");
    // This takes away either the link, which by now points nowhere, or the plain directory. For
    // the directory it throws if anything is left inside.
    fs::remove(state);
  }
}

}  // namespace
}  // namespace vpntolvek::credentials
