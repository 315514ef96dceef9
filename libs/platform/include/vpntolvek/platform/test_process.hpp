#pragma once
// Runs a real program as a child process for tests, the way a user or a
// service manager would: an argv (never a shell), an exact environment,
// standard output and error captured, and a deadline after which the child
// is killed.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vpntolvek::platform::testing {

using Environment = std::map<std::string, std::string>;

struct ProgramOutcome {
  int exit_code = -1;  // -1 when it did not exit normally (killed, signalled, not started)
  bool timed_out = false;
  std::string out;
  std::string err;
};

// `env` is the child's whole environment; nullopt inherits this process's.
ProgramOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::optional<Environment>& env = std::nullopt, std::string_view stdin_text = {},
                           std::chrono::milliseconds deadline = std::chrono::seconds(60));

// A peer program that runs beside the test (a server): started with an argv,
// its standard output read line by line (a port, a ready mark), standard
// error left to the test's own, stopped by its pid (SIGKILL) when the object
// goes or stop() is called.
class BackgroundProgram {
 public:
  // Not running() when the program could not be started.
  BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::optional<Environment>& env = std::nullopt);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The next line of standard output without its newline; nullopt when the
  // output ended or `limit` passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Kills the program and reaps it; its exit code, -1 when it was killed.
  int stop();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// A D-Bus daemon of the test's own, named as the system bus (the standard
// DBUS_SYSTEM_BUS_ADDRESS) in this process, and so in the children it
// starts, for as long as it lives; what the variable held before is put
// back. Fake system services (tests/peers/fake_systemd1, fake_login1) run
// on it.
//
//   PrivateSystemBus bus(dir.path() / "bus");
//   auto login1 = bus.start_service(VT_BINARY_DIR + "/tests/peers/fake_login1/fake_login1", {sessions.string()});
class PrivateSystemBus {
 public:
  explicit PrivateSystemBus(const std::filesystem::path& socket);
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }
  // A service that prints "ready" once it owns its name; nullptr when it
  // did not get that far.
  std::unique_ptr<BackgroundProgram> start_service(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args) const;

 private:
  std::optional<BackgroundProgram> daemon_;
  std::string address_;
  std::optional<std::string> saved_;
};

}  // namespace vpntolvek::platform::testing
