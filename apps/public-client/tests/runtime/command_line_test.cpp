/*
 * Pins down which command lines parse_command_line accepts and refuses, and the texts that
 * command_flag and install_origin_text give back. Two tables carry most of the work: one pairs
 * arguments with the command they must yield, the other with the one error message they must
 * produce. Each row takes the same path: a program name is put in front, the whole vector is
 * parsed, and the outcome is compared as a value. The small builders at the top only keep the rows
 * short; they hold no state, so rows do not depend on each other.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/command_line.hpp"

namespace vpntolvek::runtime {
namespace {

// Puts a program path in front of the given arguments, so parse({}) hands over a vector of one
// element, not an empty one.
base::Result<AgentCommand> parse(std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"/usr/bin/vpntolvek"};
  args.insert(args.end(), rest);
  return parse_command_line(args);
}

// The rows fill InstallOptions by position: source directory, release id, origin, and last a flag
// that is true when --no-update-check was given. install({}) stands for what a bare --install must
// yield.
command::Install install(InstallOptions options) { return command::Install{std::move(options)}; }

// Root and ready file are both strings, so swapping them would still compile; keep the order pid,
// install root, ready file.
command::UninstallSecondPhase second(std::uint32_t pid, std::string root, std::string ready) {
  return command::UninstallSecondPhase{UninstallSecondPhaseArgs{pid, root, ready}};
}

// Takes the pid as text so that rows can pass what no integer could hold, such as "" or "0x10".
// The other two values are fixed and acceptable, which leaves the pid as the only thing a refusal
// can be about.
std::vector<std::string> second_phase(std::string pid) {
  return {"--uninstall-second-phase", "--parent-pid", pid, "--install-root", "/opt/vt", "--ready-file", "/tmp/r"};
}

TEST(CommandLine, ParsesEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    AgentCommand expected;
  };
  // The pid rows mark its upper limit and its form: 4294967295, the largest 32-bit unsigned value,
  // passes, while one more is refused in the table of errors below. A leading plus or leading
  // zeros do not change the number, so "+42" gives 42 and "007" gives 7. The byte 0xff is not
  // valid UTF-8: in a path it stays one byte, in a release id it becomes ef bf bd, the encoding of
  // U+FFFD.
  const Case cases[] = {
      {{}, command::Interactive{}},
      {{"--install"}, install({})},
      {{"--uninstall"}, command::Uninstall{}},
      {{"--repair-installation"}, command::RepairInstallation{}},
      {{"--status"}, command::Status{false}},
      {{"--service"}, command::Service{}},
      {{"--debug"}, command::Debug{}},
      {{"--update-check"}, command::UpdateCheck{}},
      {{"--update-apply"}, command::UpdateApply{}},
      {{"--release-rollback"}, command::ReleaseRollback{}},
      {{"--repair-credential-identity-attestation"}, command::RepairCredentialIdentityAttestation{}},
      {{"--version"}, command::Version{}},
      {{"--self-check"}, command::SelfCheck{}},
      // --json before or after --status, repeated.
      {{"--status", "--json"}, command::Status{true}},
      {{"--json", "--status"}, command::Status{true}},
      {{"--json", "--status", "--json"}, command::Status{true}},
      // Install options, in any order after --install; the last one wins.
      {{"--install", "--source-dir", "/src", "--release-id", "r1", "--install-origin", "auto-update",
        "--no-update-check"},
       install({"/src", "r1", InstallOrigin::AutoUpdate, true})},
      {{"--install", "--release-id", "a", "--release-id", "b"}, install({std::nullopt, "b", InstallOrigin::Manual, false})},
      {{"--install", "--install-origin", "auto-update", "--install-origin", "manual"}, install({})},
      {{"--install", "--no-update-check", "--no-update-check"}, install({std::nullopt, std::nullopt, InstallOrigin::Manual, true})},
      // Values beginning with one hyphen, a lone hyphen or empty are values.
      {{"--install", "--source-dir", "-weird"}, install({"-weird", std::nullopt, InstallOrigin::Manual, false})},
      {{"--install", "--source-dir", "-"}, install({"-", std::nullopt, InstallOrigin::Manual, false})},
      {{"--install", "--release-id", ""}, install({std::nullopt, "", InstallOrigin::Manual, false})},
      // Paths keep their bytes; texts become UTF-8.
      {{"--install", "--source-dir", "/s\xff", "--release-id", "r\xff"},
       install({"/s\xff", "r\xef\xbf\xbd", InstallOrigin::Manual, false})},
      {{"--install", "--source-dir", " /spaced "}, install({" /spaced ", std::nullopt, InstallOrigin::Manual, false})},
      // The second uninstall phase.
      {second_phase("42"), second(42, "/opt/vt", "/tmp/r")},
      {second_phase("+42"), second(42, "/opt/vt", "/tmp/r")},
      {second_phase("0"), second(0, "/opt/vt", "/tmp/r")},
      {second_phase("4294967295"), second(4294967295u, "/opt/vt", "/tmp/r")},
      {second_phase("007"), second(7, "/opt/vt", "/tmp/r")},
      {{"--uninstall-second-phase", "--parent-pid", "1", "--install-root", "-", "--ready-file", ""}, second(1, "-", "")},
  };
  for (const auto& c : cases) {
    // The parser skips the first element as the program's name. Without it the first flag of a row
    // would be swallowed.
    std::vector<std::string> args{"vpntolvek"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto got = parse_command_line(args);
    // This has to be an ASSERT, because *got below needs a value; the first refused row therefore
    // ends the whole test. The empty() guard is for the row without arguments, where front() would
    // be undefined. The error is read only on failure, since the streamed part is not evaluated
    // otherwise.
    ASSERT_TRUE(got.has_value()) << (c.args.empty() ? "" : c.args.front()) << ": " << got.error().message();
    // Whole commands are compared, so a row fails on the wrong alternative as well as on a wrong
    // option inside the right one.
    EXPECT_EQ(*got, c.expected) << (c.args.empty() ? "" : c.args.front());
  }
}

TEST(CommandLine, OnlyTheProgramPathOrNothingIsInteractive) {
  // Called directly, since parse() always adds a program path and cannot produce an empty vector.
  EXPECT_EQ(parse_command_line(std::vector<std::string>{}).value(), AgentCommand{command::Interactive{}});
  EXPECT_EQ(parse({}).value(), AgentCommand{command::Interactive{}});
}

TEST(CommandLine, RefusesWithTheFirstError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A value counts as missing when nothing follows or when the next text begins with two hyphens,
  // so in --install --source-dir --release-id r the text --release-id is not taken as the
  // directory. That is reported before a missing --install: a lone --source-dir complains about
  // the value, --source-dir /x about the command. The second phase expects its parts in a fixed
  // order, so a --ready-file straight after the pid is answered with the missing --install-root.
  const Case cases[] = {
      {{"--json"}, "--json requires --status"},
      {{"--install", "--json"}, "--json requires --status"},
      {{"--json", "--install"}, "--json requires --status"},
      {{"--status", "--status"}, "--status cannot be combined with another command flag"},
      {{"--install", "--debug"}, "--debug cannot be combined with another command flag"},
      {{"--version", "--uninstall-second-phase", "--parent-pid", "1", "--install-root", "a", "--ready-file", "b"},
       "--uninstall-second-phase cannot be combined with another command flag"},
      // The value is taken before the command is checked.
      {{"--source-dir", "/x", "--install"}, "--source-dir requires --install"},
      {{"--source-dir"}, "argument --source-dir requires a value"},
      {{"--install", "--source-dir"}, "argument --source-dir requires a value"},
      {{"--install", "--source-dir", "--release-id", "r"}, "argument --source-dir requires a value"},
      {{"--install", "--source-dir", "--"}, "argument --source-dir requires a value"},
      {{"--install", "--release-id"}, "argument --release-id requires a value"},
      {{"--release-id", "r"}, "--release-id requires --install"},
      {{"--status", "--no-update-check"}, "--no-update-check requires --install"},
      {{"--no-update-check", "--install"}, "--no-update-check requires --install"},
      // The origin's value is checked before the command.
      {{"--install", "--install-origin", "Manual"}, "unsupported --install-origin \"Manual\""},
      {{"--install-origin", "auto-update"}, "--install-origin requires --install"},
      {{"--install-origin", "bogus"}, "unsupported --install-origin \"bogus\""},
      {{"--install", "--install-origin", "a\tb"}, "unsupported --install-origin \"a\\tb\""},
      {{"--install", "--install-origin"}, "argument --install-origin requires a value"},
      // The parts of the second uninstall phase, each in its place.
      {{"--uninstall-second-phase"}, "missing required argument --parent-pid"},
      {{"--uninstall-second-phase", "--install-root", "/r"}, "missing required argument --parent-pid"},
      {{"--uninstall-second-phase", "--parent-pid"}, "argument --parent-pid requires a value"},
      {{"--uninstall-second-phase", "--parent-pid", "--install-root"}, "argument --parent-pid requires a value"},
      {{"--uninstall-second-phase", "--parent-pid", "1"}, "missing required argument --install-root"},
      {{"--uninstall-second-phase", "--parent-pid", "1", "--ready-file", "f"}, "missing required argument --install-root"},
      {{"--uninstall-second-phase", "--parent-pid", "1", "--install-root"}, "argument --install-root requires a value"},
      {{"--uninstall-second-phase", "--parent-pid", "1", "--install-root", "/r"}, "missing required argument --ready-file"},
      {{"--uninstall-second-phase", "--parent-pid", "1", "--install-root", "/r", "--ready-file"},
       "argument --ready-file requires a value"},
      {second_phase("4294967296"), "argument --parent-pid must be a positive integer"},
      {second_phase("99999999999999999999999"), "argument --parent-pid must be a positive integer"},
      {second_phase("-1"), "argument --parent-pid must be a positive integer"},
      {second_phase("+"), "argument --parent-pid must be a positive integer"},
      {second_phase("-"), "argument --parent-pid must be a positive integer"},
      {second_phase(""), "argument --parent-pid must be a positive integer"},
      {second_phase(" 42"), "argument --parent-pid must be a positive integer"},
      {second_phase("42 "), "argument --parent-pid must be a positive integer"},
      {second_phase("1 2"), "argument --parent-pid must be a positive integer"},
      {second_phase("++1"), "argument --parent-pid must be a positive integer"},
      {second_phase("0x10"), "argument --parent-pid must be a positive integer"},
      {second_phase("\xd9\xa3"), "argument --parent-pid must be a positive integer"},  // ARABIC-INDIC THREE
      // Anything else is an unknown argument, shown quoted.
      {{"--parent-pid", "1"}, "unknown argument \"--parent-pid\""},
      {{"--install", "--install-root", "/r"}, "unknown argument \"--install-root\""},
      {{"--ready-file", "/r"}, "unknown argument \"--ready-file\""},
      {{"--Install"}, "unknown argument \"--Install\""},
      {{"--install=/x"}, "unknown argument \"--install=/x\""},
      {{"--install", "--source-dir=/x"}, "unknown argument \"--source-dir=/x\""},
      {{"-install"}, "unknown argument \"-install\""},
      {{"--vers"}, "unknown argument \"--vers\""},
      {{""}, "unknown argument \"\""},
      {{"a\tb\x1b\xc3\xa9\""}, "unknown argument \"a\\tb\\u{1b}\xc3\xa9\\\"\""},
      {{"x\xffy"}, "unknown argument \"x\xef\xbf\xbdy\""},
      // An earlier problem hides a later one.
      {{"--bogus", "--json"}, "unknown argument \"--bogus\""},
      {{"--status", "--status", "--bogus"}, "--status cannot be combined with another command flag"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"vpntolvek"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto got = parse_command_line(args);
    // The expected message identifies the row here, because a result that parsed has no error to
    // show.
    ASSERT_FALSE(got.has_value()) << c.message;
    // The chain must hold exactly one entry: a refusal with a further cause beneath it fails even
    // if its top message is right.
    EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.message});
  }
}

TEST(CommandLine, FlagsAndOriginTexts) {
  // Interactive is chosen by the absence of a flag, so its text is empty.
  EXPECT_EQ(command_flag(command::Interactive{}), "");
  EXPECT_EQ(command_flag(install({})), "--install");
  EXPECT_EQ(command_flag(second(1, "a", "b")), "--uninstall-second-phase");
  EXPECT_EQ(command_flag(command::SelfCheck{}), "--self-check");
  // These are the same spellings that --install-origin accepts. They are case-sensitive, as the
  // refused "Manual" above shows, so text and parser have to change together.
  EXPECT_EQ(install_origin_text(InstallOrigin::Manual), "manual");
  EXPECT_EQ(install_origin_text(InstallOrigin::AutoUpdate), "auto-update");
}

}  // namespace
}  // namespace vpntolvek::runtime
