/*
 * Exercises directory handles and the path helpers around them on a real temporary tree. Tests
 * create or change entries through the code under test, then look at the disk through
 * std::filesystem or a plain stream, so the result is judged independently of the handle. Refusals
 * are checked twice: the call must fail, and whatever it could have damaged must be unchanged.
 * Each test gets its own fixture and so starts from a fresh root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;

class DirectoryTest : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as an empty string, since nothing is inserted into the
  // stream; comparing with non-empty text therefore also proves that the file exists.
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  platform::testing::TempDir temp_{"vt-directory"};
  // Must stay declared after temp_: members are initialised in declaration order, and this one
  // takes its value from it.
  const fs::path root_ = temp_.path();
};

TEST_F(DirectoryTest, AppendCreatesAndAppends) {
  auto dir = Directory::open(root_).value();
  ASSERT_TRUE(dir.append("f", "one\n", 0640).has_value());
  // The second call meets an existing file and must extend it; truncating would leave only
  // "two\n".
  ASSERT_TRUE(dir.append("f", "two\n", 0640).has_value());
  EXPECT_EQ(read(root_ / "f"), "one\ntwo\n");
  EXPECT_EQ((fs::status(root_ / "f").permissions() & fs::perms::all), fs::perms(0640));
  const auto info = dir.entry("f");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, EntryKind::Regular);
  // Two appends of four bytes each, newline included, give 8.
  EXPECT_EQ(info->size, 8u);
  EXPECT_FALSE(dir.entry("missing").has_value());
}

TEST_F(DirectoryTest, RenameNeverReplaces) {
  auto dir = Directory::open(root_).value();
  ASSERT_TRUE(dir.append("a", "a", 0600).has_value());
  ASSERT_TRUE(dir.append("b", "b", 0600).has_value());
  // A plain rename(2) would silently replace "b" here, so its content is read back below as well
  // as the error being checked.
  const auto refused = dir.rename_no_replace("a", "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().already_exists());
  EXPECT_EQ(read(root_ / "b"), "b");
  const auto missing = dir.rename_no_replace("nothing", "c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
  // ENOENT is number 2 on Linux, and the message must carry that number.
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);
  // This also shows that the refused rename left its source "a" in place.
  ASSERT_TRUE(dir.rename_no_replace("a", "c").has_value());
  EXPECT_EQ(read(root_ / "c"), "a");
}

TEST_F(DirectoryTest, LinksFifosAndDirectoriesAreRefused) {
  auto dir = Directory::open(root_).value();
  // The link dangles on purpose: a creating open that followed it would make "target", which the
  // existence check below would reveal.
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
  // Removal acts on the link's own name, so a missing target does not matter.
  ASSERT_TRUE(dir.remove_file("link").has_value());
  EXPECT_FALSE(fs::is_symlink(root_ / "link"));
}

TEST_F(DirectoryTest, CreateDirectoryTreeMakesParentsAndAcceptsExisting) {
  ASSERT_TRUE(create_directory_tree(root_ / "a" / "b" / "c").has_value());
  // Repeating the call must succeed, because callers may run it when the whole path is already
  // there.
  ASSERT_TRUE(create_directory_tree(root_ / "a" / "b" / "c").has_value());
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(create_directory_tree(root_ / "file" / "sub").has_value());
  EXPECT_FALSE(Directory::open(root_ / "file").has_value());
}

// A folder on the way swapped for a link (to a folder only root may use) is
// never followed: not to open, not to create the rest of the path in.
TEST_F(DirectoryTest, ALinkInAnyComponentIsNeverFollowed) {
  const auto target = root_ / "root-only";
  fs::create_directory(target);
  fs::permissions(target, fs::perms(0700));
  fs::create_directory(root_ / "data");
  fs::create_directory_symlink(target, root_ / "data" / "var");
  // Two missing components lie below the link, so a creating call that followed it would leave
  // "lib" inside target.
  const auto through = root_ / "data" / "var" / "lib" / "logs";
  struct Case {
    const char* name;
    std::function<bool()> open;
  };
  // The lambdas capture local paths by reference and run only in the loop below, while those paths
  // are still alive.
  const Case cases[] = {
      {"create_directory_tree", [&] { return create_directory_tree(through).has_value(); }},
      {"Directory::open", [&] { return Directory::open(root_ / "data" / "var").has_value(); }},
      {"Directory::create_owned", [&] { return Directory::create_owned(through).has_value(); }},
      {"SafeDirectory::create_and_open", [&] { return SafeDirectory::create_and_open(through).has_value(); }},
      {"open_directory_no_follow", [&] { return open_directory_no_follow(through, 0755).has_value(); }},
      {"set_directory_mode", [&] { return set_directory_mode(root_ / "data" / "var", 0777).has_value(); }},
      {"set_directory_mode below", [&] { return set_directory_mode(root_ / "data" / "var" / "lib", 0777).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.open());
    // An empty target shows that nothing was created through the link; the unchanged 0700 on the
    // next line shows that no mode change, such as the 0777 cases, got through.
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0700));
  }
  const auto refused = create_directory_tree(through);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ELOOP);
  // Without the link the same path is made.
  fs::remove(root_ / "data" / "var");
  // The counterpart of the refusals: with the link gone the identical path works, so it was the
  // link that made this call fail before.
  EXPECT_TRUE(Directory::create_owned(through).has_value());
  ASSERT_TRUE(set_directory_mode(through, 0750).has_value());
  EXPECT_EQ(fs::status(through).permissions(), fs::perms(0750));
}

}  // namespace
}  // namespace vpntolvek::platform
