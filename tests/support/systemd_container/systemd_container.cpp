/*
 * Boots systemd in a systemd-nspawn container over a skeleton root in /tmp and drives it from the
 * host. The boot forks nspawn into cgroups made for it, looks up the host pid of the systemd
 * inside and waits until systemctl reports the boot done. Commands and host-side paths go through
 * that pid, so they work only between a finished boot and the shutdown. The boot ends with a
 * record of units and unit files, and a reset stops or deletes what is not in it. Shutting down
 * ends nspawn first and then removes cgroups and work folder, also for a half-finished boot.
 */
#include "systemd_container.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace vpntolvek::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::Environment;
using platform::testing::ProgramOutcome;
using platform::testing::run_program;

constexpr const char* kNspawn = "/usr/bin/systemd-nspawn";
constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kInsidePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The cgroup hierarchies a container needs a folder of its own in: the
// named systemd one and the unified one of a v1 hybrid, or the v2 root.
std::vector<fs::path> cgroup_roots() {
  std::error_code ec;
  // `cgroup.controllers` sits at the top of the mount only under cgroup v2, so its presence picks
  // the layout.
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers", ec)) return {"/sys/fs/cgroup"};
  std::vector<fs::path> roots;
  for (const char* h : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"}) {
    // `cgroup.procs` is the file boot()'s child writes itself into. With neither hierarchy present
    // the list stays empty, which unavailable_reason() reports.
    if (fs::exists(fs::path(h) / "cgroup.procs", ec)) roots.emplace_back(h);
  }
  return roots;
}

// cgroup folders hold no files that rmdir would refuse; the deepest first.
void remove_cgroup(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> dirs;
  // Paths are gathered before anything is removed, so the walk never runs through folders that are
  // disappearing. An error ends the walk through `ec` instead of throwing.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  // A folder's path is longer than its parent's, so sorting by length puts children first: /a/b/c
  // (6 characters) goes before /a/b (4). rmdir refuses a cgroup that still has children.
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& d : dirs) ::rmdir(d.c_str());
  ::rmdir(dir.c_str());
}

// Folders left by a container whose test program was killed: empty ones
// (no process left in them) go.
void remove_stale_cgroups() {
  for (const auto& root : cgroup_roots()) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      const auto name = entry.path().filename().string();
      if (name.rfind("vt-ctr-", 0) != 0) continue;
      // The prefix has 7 characters, so parsing starts at the pid: vt-ctr-4711 gives 4711. A name
      // with no digits there gives 0 and skips the check for a live owner.
      const auto pid = std::strtol(name.c_str() + 7, nullptr, 10);
      // Signal 0 sends nothing and only asks whether the process exists. A folder whose owner
      // still runs may belong to a test program running in parallel, so it stays.
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) continue;
      remove_cgroup(entry.path());
    }
  }
}

// Empty lines are dropped, so "a\n\nb\n" gives two entries and first_word() never yields an empty
// unit name from a blank line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Without a space, find() returns npos and the whole line is the word.
std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

// Until nspawn's child has executed systemd its comm holds another name, so this stays false and
// the caller polls on. A process that is already gone reads as an empty name.
bool child_is_systemd(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == "systemd";
}

// The kernel lists children per thread, so every task of nspawn is looked at. The result is a pid
// in the host's namespace, or -1 while systemd is not running yet.
int find_leader(int nspawn) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(nspawn) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (int pid = 0; children >> pid;) {
      if (child_is_systemd(pid)) return pid;
    }
  }
  return -1;
}

std::string console_tail(const fs::path& work) {
  std::ifstream in(work / "console.log");
  std::stringstream s;
  s << in.rdbuf();
  auto text = s.str();
  // Keeps the last 2000 bytes: a log of 5000 is cut to start at byte 3000. The end of the log is
  // what explains a failed boot in `why`.
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

// For the skeleton root before the container runs. Once it is up, write_file() goes through the
// container instead.
void write_host_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Relative paths of everything under the container's unit folder.
std::vector<std::string> unit_files(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Relative names let reset() compare a later listing with the recorded one and join the rest
    // to the path inside. Folders and links are listed too, and links are not followed.
    files.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Ends with a real mkdir in each hierarchy, because being root does not prove that the cgroup
// mount can be written.
std::optional<std::string> SystemdContainer::unavailable_reason() {
  if (::geteuid() != 0) return "needs root (running as uid " + std::to_string(::geteuid()) + ")";
  if (::access(kNspawn, X_OK) != 0) return std::string(kNspawn) + " is missing (package systemd-container)";
  if (::access(kNsenter, X_OK) != 0) return std::string(kNsenter) + " is missing (package util-linux)";
  const auto roots = cgroup_roots();
  if (roots.empty()) return std::string("no cgroup hierarchy for the container under /sys/fs/cgroup");
  for (const auto& root : roots) {
    const auto probe = root / ("vt-ctr-probe-" + std::to_string(::getpid()));
    // A probe folder that already exists counts as success and is removed below like a new one.
    if (::mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) {
      return "cannot create a cgroup under " + root.string() + ": " + std::strerror(errno);
    }
    ::rmdir(probe.c_str());
  }
  return std::nullopt;
}

// The static pointer owns the container, so its destructor shuts it down at program exit and
// callers must not delete the result. A failed boot is remembered too: later cases get the same
// reason at once instead of waiting out the boot limit again.
SystemdContainer* SystemdContainer::shared(const ContainerOptions& options, std::string& why) {
  static std::unique_ptr<SystemdContainer> box;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    // Set before the boot, so that one which throws is not repeated either.
    tried = true;
    box = boot(options, failure);
  }
  why = failure;
  return box.get();
}

// Every early return after `box` exists destroys it, and shut_down() then cleans up what its
// members name. A new resource must therefore be stored in its member as soon as it exists.
std::unique_ptr<SystemdContainer> SystemdContainer::boot(const ContainerOptions& options, std::string& why) {
  if (auto reason = unavailable_reason()) {
    why = *reason;
    return nullptr;
  }
  remove_stale_cgroups();
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<SystemdContainer> box(new SystemdContainer());
  box->options_ = options;
  // The pid in the name lets remove_stale_cgroups() in a later program tell whether the owner
  // still lives.
  box->name_ = "vt-ctr-" + std::to_string(::getpid());
  char work_template[] = "/tmp/vt-ctr-XXXXXX";
  if (::mkdtemp(work_template) == nullptr) {
    why = std::string("cannot create a work folder: ") + std::strerror(errno);
    return nullptr;
  }
  // Stored only once mkdtemp has succeeded, since shut_down() deletes whatever tree `work_` names.
  box->work_ = work_template;
  const auto root = box->work_ / "root";
  // A skeleton root: everything else comes from the host's /usr.
  for (const char* d : {"usr", "etc/systemd/system", "var/lib", "var/log", "var/tmp", "run", "tmp", "proc", "sys",
                        "dev", "root", "opt", "home"}) {
    fs::create_directories(root / d);
  }
  // Mode 01777 lets every user create files but delete only their own. It is set separately
  // because the umask trims the mode of a newly created folder.
  fs::permissions(root / "tmp", fs::perms(01777));
  fs::permissions(root / "var/tmp", fs::perms(01777));
  // The targets are relative (bin points to usr/bin), so they resolve below the container's root
  // from either side.
  for (const char* l : {"bin", "lib", "lib64", "sbin"}) fs::create_symlink(fs::path("usr") / l, root / l);
  std::error_code ec;
  fs::copy_file("/etc/os-release", root / "etc/os-release", ec);
  write_host_file(root / "etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\n");
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  std::string group = "root:x:0:\nnogroup:x:65534:\n";
  for (const auto& line : options.passwd_lines) passwd += line + "\n";
  write_host_file(root / "etc/passwd", passwd);
  write_host_file(root / "etc/group", group);
  write_host_file(root / "etc/hosts", "127.0.0.1 localhost\n::1 localhost\n");
  write_host_file(root / "etc/machine-id", "");
  // A unit linked to /dev/null is masked, so no login prompt starts on the console.
  fs::create_symlink("/dev/null", root / "etc/systemd/system/console-getty.service");

  std::vector<fs::path> cgroups;
  for (const auto& r : cgroup_roots()) {
    cgroups.push_back(r / box->name_);
    // An error here is not reported at once: the child fails to open `cgroup.procs` and exits,
    // which the wait below notices.
    fs::create_directories(cgroups.back(), ec);
  }

  // `--register=no` and `--keep-unit` leave nspawn in the cgroup its process joined, without
  // asking the host for a scope. `--volatile=overlay` and the empty middle part of
  // `--overlay=/usr::/usr` send writes to temporary layers, so neither the skeleton nor the host's
  // /usr changes.
  std::vector<std::string> args{kNspawn,
                                "--quiet",
                                "--boot",
                                "--directory=" + root.string(),
                                "--volatile=overlay",
                                "--register=no",
                                "--keep-unit",
                                "--private-network",
                                "--machine=" + box->name_,
                                "--console=read-only",
                                "--overlay=/usr::/usr"};
  for (const auto& bind : options.read_only_binds) args.push_back("--bind-ro=" + bind.string());
  std::vector<char*> argv;
  // The pointers refer into the strings of `args`, which must not change from here until exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork, because the child must not allocate memory.
  std::vector<std::string> procs_files;
  for (const auto& cg : cgroups) procs_files.push_back((cg / "cgroup.procs").string());
  const auto console = (box->work_ / "console.log").string();

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("fork failed: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. A test program that dies
    // takes its container with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // already has another parent and leaves here.
    if (::getppid() != parent) ::_exit(127);
    for (const auto& file : procs_files) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      // Writing 0 moves the writing process itself, and whatever nspawn starts later inherits the
      // cgroup. On a hybrid host this happens once per hierarchy.
      if (fd < 0 || ::write(fd, "0\n", 2) != 2) ::_exit(126);
      ::close(fd);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    const int log = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || log < 0) ::_exit(125);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(kNspawn, argv.data());
    ::_exit(124);
  }
  box->nspawn_ = pid;

  // One deadline covers all three waits: with a limit of 60 s, systemd found after 5 s and its
  // socket 2 s later, systemctl gets the remaining 53 s.
  const auto deadline = std::chrono::steady_clock::now() + options.boot_limit;
  auto exited = [&]() {
    int status = 0;
    // A successful waitpid also reaps nspawn, after which the pid may be reused. Setting it to -1
    // keeps shut_down() from signalling a stranger.
    if (::waitpid(box->nspawn_, &status, WNOHANG) == box->nspawn_) {
      box->nspawn_ = -1;
      return true;
    }
    return false;
  };
  while (box->leader_ < 0) {
    if (exited()) {
      why = "systemd-nspawn ended before systemd started: " + console_tail(box->work_);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      why = "systemd did not start within the boot limit: " + console_tail(box->work_);
      return nullptr;
    }
    box->leader_ = find_leader(box->nspawn_);
    if (box->leader_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // systemctl run as root talks to systemd over this socket, so calling it earlier would fail.
  while (!fs::exists(box->host_path("/run/systemd/private"), ec)) {
    if (exited() || std::chrono::steady_clock::now() > deadline) {
      why = "systemd's private socket never appeared: " + console_tail(box->work_);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // `--wait` blocks until booting is over. The printed state decides, not the exit code, which is
  // nonzero for "degraded" as well; that state means the boot finished with some unit failed.
  auto state = box->run({"systemctl", "is-system-running", "--wait"}, {}, {}, limit);
  const auto text = state.out.substr(0, state.out.find('\n'));
  if (text != "running" && text != "degraded") {
    why = "the container did not finish booting (" + text + state.err + "): " + console_tail(box->work_);
    return nullptr;
  }
  // reset() repeats this exact query. If the two differed, units present since boot would look
  // like added ones and be stopped.
  auto units = box->run({"systemctl", "list-units", "--all", "--plain", "--no-legend", "--type=service,scope"});
  for (const auto& line : lines_of(units.out)) box->baseline_units_.push_back(first_word(line));
  // Sorted for the binary search in reset().
  std::sort(box->baseline_units_.begin(), box->baseline_units_.end());
  box->baseline_unit_files_ = unit_files(box->host_path("/etc/systemd/system"));
  return box;
}

SystemdContainer::~SystemdContainer() { shut_down(); }

// Each part is guarded by its own member, so this also fits a boot that stopped halfway, and a
// second call finds little left to do.
void SystemdContainer::shut_down() {
  if (nspawn_ > 0) {
    // nspawn asks the container's systemd to power off on SIGTERM.
    ::kill(nspawn_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // waitpid gives 0 while nspawn runs. Its pid, or -1 when there is nothing to wait for, ends
    // the loop.
    while (::waitpid(nspawn_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(nspawn_, SIGKILL);
        ::waitpid(nspawn_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    nspawn_ = -1;
  }
  leader_ = -1;
  // An empty name would make the path the hierarchy's own root. The cgroups come after nspawn has
  // ended, as rmdir refuses one with processes in it.
  if (!name_.empty()) {
    for (const auto& root : cgroup_roots()) remove_cgroup(root / name_);
    ::rmdir(("/run/systemd/nspawn/propagate/" + name_).c_str());
  }
  if (!work_.empty()) {
    std::error_code ec;
    fs::remove_all(work_, ec);
    work_.clear();
  }
}

// Enters the namespaces, root and working folder of `leader_`, then clears the environment with
// `env -i`. No shell is involved, so {"A", "b c"} travels as the single argument "A=b c". Entries
// of `env` follow the default PATH and can override it.
ProgramOutcome SystemdContainer::run(const std::vector<std::string>& args, const Environment& env,
                                     std::string_view stdin_text, std::chrono::milliseconds deadline) const {
  std::vector<std::string> full{"--target", std::to_string(leader_), "--all", "--root", "--wd", "--",
                                "/usr/bin/env", "-i", std::string("PATH=") + kInsidePath};
  for (const auto& [k, v] : env) full.push_back(k + "=" + v);
  full.insert(full.end(), args.begin(), args.end());
  return run_program(kNsenter, full, Environment{{"PATH", kInsidePath}}, stdin_text, deadline);
}

fs::path SystemdContainer::host_path(const fs::path& inside) const {
  // relative_path() drops the leading slash: with leader 4711, /etc/x becomes
  // /proc/4711/root/etc/x. With the slash kept, the join would discard the prefix and name the
  // host's own file.
  return fs::path("/proc") / std::to_string(leader_) / "root" / inside.relative_path();
}

// The text travels over stdin and needs no quoting. The first failing step returns false, and what
// earlier steps wrote stays.
bool SystemdContainer::write_file(const fs::path& inside, std::string_view text, unsigned mode) const {
  // Written from inside, so the container's own links resolve in the
  // container and never against the host's root.
  char octal[8];
  // Turns the number into chmod's notation: 0644 becomes "644".
  std::snprintf(octal, sizeof octal, "%o", mode);
  if (run({"mkdir", "-p", inside.parent_path().string()}).exit_code != 0) return false;
  if (run({"tee", inside.string()}, {}, text).exit_code != 0) return false;
  return run({"chmod", octal, inside.string()}).exit_code == 0;
}

std::optional<std::string> SystemdContainer::read_file(const fs::path& inside) const {
  auto read = run({"cat", inside.string()});
  // A missing file gives nullopt, an empty one an empty string.
  if (read.exit_code != 0) return std::nullopt;
  return read.out;
}

// systemctl also answers for units it does not know, with a LoadState of "not-found", so an empty
// result is no sign of a missing unit.
std::string SystemdContainer::unit_property(std::string_view unit, std::string_view name) const {
  auto shown = run({"systemctl", "show", "-p", std::string(name), "--value", std::string(unit)});
  if (shown.exit_code != 0) return {};
  auto value = shown.out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string SystemdContainer::journal(std::string_view unit) const {
  return run({"journalctl", "--no-pager", "-o", "cat", "-u", std::string(unit)}).out;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep. A slow condition is not interrupted.
bool SystemdContainer::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The order matters: units stop first, so their processes cannot write to paths being deleted, and
// systemd reloads only after the unit files are gone.
void SystemdContainer::reset() const {
  auto units = run({"systemctl", "list-units", "--all", "--plain", "--no-legend", "--type=service,scope"});
  std::vector<std::string> added;
  for (const auto& line : lines_of(units.out)) {
    auto unit = first_word(line);
    if (!std::binary_search(baseline_units_.begin(), baseline_units_.end(), unit)) added.push_back(unit);
  }
  // systemctl rejects a stop without unit names, so it is skipped when nothing was added.
  if (!added.empty()) {
    std::vector<std::string> stop{"systemctl", "stop"};
    stop.insert(stop.end(), added.begin(), added.end());
    run(stop);
  }
  const auto unit_dir = host_path("/etc/systemd/system");
  const std::set<std::string> baseline(baseline_unit_files_.begin(), baseline_unit_files_.end());
  // Runs inside, so links resolve there. `--one-file-system` keeps rm out of mounts below a path,
  // and `-f` accepts a file that went with its folder earlier in the list.
  std::vector<std::string> remove{"rm", "-rf", "--one-file-system", "--"};
  for (const auto& file : unit_files(unit_dir)) {
    // Names alone are compared: a unit file from boot that a case has rewritten keeps its new
    // content.
    if (!baseline.contains(file)) remove.push_back((fs::path("/etc/systemd/system") / file).string());
  }
  for (const auto& p : options_.reset_paths) remove.push_back(p.string());
  // The command itself takes four words, so more than four means there is a path to delete.
  if (remove.size() > 4) run(remove);
  run({"systemctl", "daemon-reload"});
  // A failed unit stays loaded until its state is cleared and would otherwise still be listed in
  // the next case.
  run({"systemctl", "reset-failed"});
}

void ContainerTest::SetUp() {
  std::string why;
  // Only a machine that cannot run a container at all skips; a container
  // that fails to boot where it could is a failure.
  if (auto reason = SystemdContainer::unavailable_reason()) GTEST_SKIP() << "container unavailable: " << *reason;
  box_ = SystemdContainer::shared(container_options(), why);
  if (box_ == nullptr) GTEST_FAIL() << "the container did not boot: " << why;
  // Resetting before a case rather than after it also clears what a case that failed halfway left
  // behind.
  box_->reset();
}

}  // namespace vpntolvek::testing
