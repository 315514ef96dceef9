/*
 * Checks how the product is registered with the desktop: an uninstall key in the registry, a start
 * menu shortcut and a startup shortcut. The fixture lays out one release with a `current` link in
 * a temporary folder, and the registry and shortcut places live in that same folder. The tests
 * register, repair or remove the product there and read the key or the files back. One test
 * renders a desktop entry for a root full of special characters.
 */
#include "install/product_registration.hpp"

#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "vpntolvek/platform/registry.hpp"
#include "vpntolvek/platform/test_process.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class ProductRegistration : public ::testing::Test {
 protected:
  ProductRegistration() : places_{dir_.path()}, root_(dir_.path() / "var/lib/vpntolvek") {
    // One byte over 1 KiB tells the two ways of rounding apart: 1025 / 1024 is 1 when cut off and
    // 2 when rounded up.
    write_text(root_ / "releases/r1/vpntolvek", std::string(1025, 'x'));
    write_text(root_ / "releases/r1/vpntolvek-desktop", "desktop");
    fs::create_directory_symlink(root_ / "releases/r1", root_ / "current");
  }
  // Opens the registry afresh on each call, so it reads what was stored. A missing key and a
  // missing value both give nullopt. Data that is not a string is reported by its first element
  // alone, enough for the 1 and 2 expected here.
  std::optional<std::string> value(std::string_view name) const {
    const platform::Registry registry(dir_.path());
    auto key = registry.open_key(kUninstallKey);
    if (!key) return std::nullopt;
    auto v = key->read_value(name);
    if (!v) return std::nullopt;
    if (auto text = v->as_string()) return text;
    return std::to_string(v->data.at(0));
  }
  // Must stay the first member: places_ and root_ are initialised from its path, and members are
  // built in the order they are declared.
  platform::testing::TempDir dir_{"vt-reg"};
  RegistrationPlaces places_;
  fs::path root_;
};

TEST_F(ProductRegistration, UninstallEntryValuesAreExact) {
  ASSERT_TRUE(register_product_shortcuts(places_, root_, "0.1.101"));
  const auto agent = "\"" + (root_ / "current/vpntolvek").string() + "\"";
  const std::pair<std::string_view, std::string> expected[] = {
      {"DisplayName", "VPN Tolvek"},
      {"DisplayVersion", "0.1.101"},
      {"Publisher", "VPN Tolvek"},
      {"URLInfoAbout", "https://vpntolvek.invalid/"},
      {"HelpLink", "https://vpntolvek.invalid/"},
      {"InstallLocation", root_.string()},
      {"DisplayIcon", agent + ",0"},
      {"UninstallString", agent + " --uninstall"},
      {"QuietUninstallString", agent + " --uninstall"},
      {"NoModify", "1"},
      {"NoRepair", "1"},
      {"EstimatedSize", "2"},  // 1025 bytes, rounded up to whole KiB
  };
  for (const auto& [name, data] : expected) EXPECT_EQ(value(name), data) << name;
}

TEST_F(ProductRegistration, EntriesEscapeTheirValuesAndValidate) {
  // Each special character is escaped for the quoted argument and then for the desktop file's
  // string: one backslash becomes two and then four, `$` becomes `\\$`, and `%` is doubled because
  // it starts a field code.
  const auto odd = dir_.path() / "odd %u $x \"q\" b\\s";
  write_text(odd / "releases/r1/vpntolvek-desktop", "desktop");
  fs::create_directory_symlink(odd / "releases/r1", odd / "current");
  auto entry = render_desktop_entry(odd, ShortcutKind::Startup);
  ASSERT_TRUE(entry);
  const auto current = (odd / "current").string();
  EXPECT_NE(entry->find(R"(Exec=")" + dir_.path().string() +
                        R"(/odd %%u \\$x \\"q\\" b\\\\s/current/vpntolvek-desktop" --start-hidden)" + "\n"),
            std::string::npos)
      << *entry;
  // The text check above has already run, so a skip gives up only the external validation.
  if (!fs::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  const auto file = dir_.path() / "vpntolvek.desktop";
  write_text(file, *entry);
  auto validated = platform::testing::run_program("/usr/bin/desktop-file-validate", {file.string()});
  EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
}

TEST_F(ProductRegistration, RepairRewritesOnlyWhatExistsAndRemovalTakesAll) {
  ASSERT_TRUE(register_product_shortcuts(places_, root_, "0.1.101"));
  // One shortcut is missing and the other has wrong content, so the repair has to tell the two
  // apart.
  fs::remove(places_.start_menu_shortcut());
  write_text(places_.startup_shortcut(), "stale");
  ASSERT_TRUE(repair_product_shortcuts(places_, root_, "0.1.102"));
  EXPECT_FALSE(fs::exists(places_.start_menu_shortcut()));
  EXPECT_NE(read_text(places_.startup_shortcut()).find("--start-hidden"), std::string::npos);
  EXPECT_EQ(value("DisplayVersion"), "0.1.102");
  ASSERT_TRUE(register_product_shortcuts(places_, root_, "0.1.102"));
  ASSERT_TRUE(remove_product_registration(places_));
  EXPECT_FALSE(fs::exists(places_.start_menu_shortcut().parent_path()));
  EXPECT_FALSE(fs::exists(places_.startup_shortcut()));
  EXPECT_EQ(value("DisplayName"), std::nullopt);
  // Nothing left to remove is no failure.
  EXPECT_TRUE(remove_product_registration(places_));
}

TEST_F(ProductRegistration, AMissingDesktopAppFailsOnlyTheStartupEntry) {
  fs::remove(root_ / "releases/r1/vpntolvek-desktop");
  auto registered = register_product_shortcuts(places_, root_, "0.1.101");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message(),
            "desktop binary not found for product shortcut: " + (root_ / "current/vpntolvek-desktop").string());
  // The failed call is not rolled back: the uninstall key is there.
  EXPECT_EQ(value("DisplayName"), "VPN Tolvek");
  // Repair leaves an absent shortcut absent, so here the missing binary is no error.
  EXPECT_TRUE(repair_product_shortcuts(places_, root_, "0.1.101"));
}

}  // namespace
}  // namespace vpntolvek::install
