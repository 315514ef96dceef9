/*
 * Loosens one thing at a time on real directories and files (a mode, an owner, a symbolic link)
 * and expects the path checks to refuse it with an exact reason. Directory checks work on names,
 * while InspectedFile judges and reads the file it has open, so a later swap of the name must not
 * change its answers. The tests change owners and expect entries owned by root, so the fixture
 * skips them for other users.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "vpntolvek/platform/path_protection.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {
namespace fs = std::filesystem;

class PathProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::effective_uid() != 0) GTEST_SKIP() << "needs root";
    ::chmod(dir_.c_str(), 0755);
  }
  testing::TempDir temp_{"vt-protection"};
  const fs::path dir_ = temp_.path();
};

TEST_F(PathProtection, RootOwnedChainPassesEveryLooseningFails) {
  const auto deep = dir_ / "root/downloads/1.2.0";
  fs::create_directories(deep);
  // create_directories applies the umask, so the modes are set by hand; a umask of 0002 would
  // leave 0775 and fail the first check.
  for (auto p : {dir_ / "root", dir_ / "root/downloads", deep}) ::chmod(p.c_str(), 0755);
  EXPECT_TRUE(check_protected_directory_chain(deep));
  EXPECT_TRUE(check_protected_directory(deep));

  struct Case {
    const char* name;
    std::function<void()> loosen;
    std::function<void()> restore;
    std::string reason;
  };
  const auto downloads = dir_ / "root/downloads";
  // The reason names the group before others: 01777 lets both write and gives "its group", while
  // 0757 has no group write bit and gives "others".
  const std::vector<Case> cases = {
      {"group-writable", [&] { ::chmod(deep.c_str(), 0775); }, [&] { ::chmod(deep.c_str(), 0755); },
       "writable by its group"},
      {"other-writable ancestor", [&] { ::chmod(downloads.c_str(), 0757); },
       [&] { ::chmod(downloads.c_str(), 0755); }, "writable by others"},
      {"owned by nobody", [&] { ASSERT_EQ(::chown(deep.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(deep.c_str(), 0, 0), 0); }, "owned by uid 65534"},
      {"sticky world-writable at the end", [&] { ::chmod(deep.c_str(), 01777); },
       [&] { ::chmod(deep.c_str(), 0755); }, "writable by its group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.loosen();
    auto chain = check_protected_directory_chain(deep);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().reason, c.reason);
    // All cases share one tree, so a mode or owner left loose would decide the next case's reason.
    c.restore();
  }
  // A sticky, world-writable ancestor (like /tmp) passes above a root-owned entry.
  ::chmod(downloads.c_str(), 01777);
  EXPECT_TRUE(check_protected_directory_chain(deep));
  ::chmod(downloads.c_str(), 0755);
}

TEST_F(PathProtection, SymlinkOnThePathIsRefused) {
  fs::create_directories(dir_ / "real/downloads");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto chain = check_protected_directory_chain(dir_ / "link/downloads");
  ASSERT_FALSE(chain);
  // The error names the link itself, not the deeper directory that was asked for.
  EXPECT_EQ(chain.error().path, dir_ / "link");
  EXPECT_EQ(chain.error().reason, "a symbolic link");
  EXPECT_FALSE(check_protected_directory(dir_ / "link"));
  EXPECT_FALSE(check_protected_directory(dir_ / "missing"));
}

TEST_F(PathProtection, InspectedFileReadsTheOpenedFileAfterASwap) {
  const auto bundle = dir_ / "bundle.bin";
  std::ofstream(bundle, std::ios::binary) << "verified bytes";
  ::chmod(bundle.c_str(), 0644);
  auto file = InspectedFile::open(bundle);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status()->size, 14u);
  EXPECT_EQ(file->unprotected_reason().value(), std::nullopt);
  // The buffer is larger than the file, so a result of 14 is the file's real end.
  std::vector<std::uint8_t> buf(64);
  ASSERT_EQ(file->read(buf).value(), 14u);

  // Someone swaps the name; the open file still gives the first bytes.
  fs::remove(bundle);
  std::ofstream(bundle, std::ios::binary) << "swapped!";
  // The first read left the position at the end of the file; without the rewind the next one would
  // find no bytes.
  ASSERT_TRUE(file->rewind());
  ASSERT_EQ(file->read(buf).value(), 14u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 14), "verified bytes");

  ::chmod(bundle.c_str(), 0666);
  // A new open is needed to judge the replacement, since the first handle still refers to the
  // removed file.
  auto loose = InspectedFile::open(bundle);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->unprotected_reason().value(), "writable by its group");
}

TEST_F(PathProtection, FifoAndDirectoryAreRefusedWithoutBlocking) {
  // A plain open of a FIFO for reading waits for a writer, and none exists here, so returning at
  // all is part of the check.
  ASSERT_TRUE(testing::make_fifo(dir_ / "fifo"));
  EXPECT_FALSE(InspectedFile::open(dir_ / "fifo"));
  EXPECT_FALSE(InspectedFile::open(dir_));
  EXPECT_FALSE(InspectedFile::open(dir_ / "missing"));
}

}  // namespace
}  // namespace vpntolvek::platform
