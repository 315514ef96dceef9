#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;

class DirectoryTest : public ::testing::Test {
 protected:
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  platform::testing::TempDir temp_{"vt-directory"};
  const fs::path root_ = temp_.path();
};

TEST_F(DirectoryTest, AppendCreatesAndAppends) {
  auto dir = Directory::open(root_).value();
  ASSERT_TRUE(dir.append("f", "one\n", 0640).has_value());
  ASSERT_TRUE(dir.append("f", "two\n", 0640).has_value());
  EXPECT_EQ(read(root_ / "f"), "one\ntwo\n");
  EXPECT_EQ((fs::status(root_ / "f").permissions() & fs::perms::all), fs::perms(0640));
  const auto info = dir.entry("f");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, EntryKind::Regular);
  EXPECT_EQ(info->size, 8u);
  EXPECT_FALSE(dir.entry("missing").has_value());
}

TEST_F(DirectoryTest, RenameNeverReplaces) {
  auto dir = Directory::open(root_).value();
  ASSERT_TRUE(dir.append("a", "a", 0600).has_value());
  ASSERT_TRUE(dir.append("b", "b", 0600).has_value());
  const auto refused = dir.rename_no_replace("a", "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().already_exists());
  EXPECT_EQ(read(root_ / "b"), "b");
  const auto missing = dir.rename_no_replace("nothing", "c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);
  ASSERT_TRUE(dir.rename_no_replace("a", "c").has_value());
  EXPECT_EQ(read(root_ / "c"), "a");
}

TEST_F(DirectoryTest, LinksFifosAndDirectoriesAreRefused) {
  auto dir = Directory::open(root_).value();
  fs::create_symlink(root_ / "target", root_ / "link");
  EXPECT_FALSE(dir.append("link", "x", 0600).has_value());
  EXPECT_FALSE(fs::exists(root_ / "target"));
  EXPECT_EQ(dir.entry("link")->kind, EntryKind::Symlink);

  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const auto fifo = dir.append("fifo", "x", 0600);  // returns at once, no reader needed
  EXPECT_FALSE(fifo.has_value());

  fs::create_directories(root_ / "d");
  EXPECT_FALSE(dir.append("d", "x", 0600).has_value());
  EXPECT_FALSE(dir.remove_file("d").has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "d"));
  ASSERT_TRUE(dir.remove_file("link").has_value());
  EXPECT_FALSE(fs::is_symlink(root_ / "link"));
}

TEST_F(DirectoryTest, CreateDirectoryTreeMakesParentsAndAcceptsExisting) {
  ASSERT_TRUE(create_directory_tree(root_ / "a" / "b" / "c").has_value());
  ASSERT_TRUE(create_directory_tree(root_ / "a" / "b" / "c").has_value());
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(create_directory_tree(root_ / "file" / "sub").has_value());
  EXPECT_FALSE(Directory::open(root_ / "file").has_value());
}

}  // namespace
}  // namespace vpntolvek::platform
