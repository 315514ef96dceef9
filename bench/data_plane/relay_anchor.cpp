#include "relay_anchor.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace vpntolvek::bench {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double ticks_per_second() {
  static const double ticks = [] {
    const auto out = platform::testing::run_program("/usr/bin/getconf", {"CLK_TCK"}).out;
    const double t = std::strtod(out.c_str(), nullptr);
    return t > 0 ? t : 100.0;
  }();
  return ticks;
}

// The fields of a stat line after the command's closing parenthesis (the
// command may hold spaces), numbered as proc(5) numbers them from 3 on.
std::vector<std::string> stat_fields(const fs::path& stat) {
  std::ifstream in(stat);
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields{"", "", ""};
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::vector<int> children_of(int parent) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto f = stat_fields(entry.path() / "stat");
    if (f.size() > 4 && std::atoi(f[4].c_str()) == parent) out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

// Each socket on 127.0.0.1:port in the kernel's tables: its state's code,
// and the receive queue's field (for a listener, the connections waiting to
// be accepted).
struct TableRow {
  std::string state;
  std::uint64_t queued = 0;
};
// The kernel's rows with 127.0.0.1:port as their local end, or with
// `remote_end` as their remote end. A dual-stack server (iperf3's) holds its
// sockets in the IPv6 table, 127.0.0.1 mapped into it, under a listener on
// the wildcard address.
std::vector<TableRow> rows_on(std::uint16_t port, bool remote_end = false) {
  char v4[32];
  char mapped[64];
  char wildcard[64];
  std::snprintf(v4, sizeof v4, "0100007F:%04X", port);
  std::snprintf(mapped, sizeof mapped, "0000000000000000FFFF00000100007F:%04X", port);
  std::snprintf(wildcard, sizeof wildcard, "00000000000000000000000000000000:%04X", port);
  std::vector<TableRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues;
      row >> slot >> local >> remote >> state >> queues;
      const std::string& end = remote_end ? remote : local;
      const bool listener = state == "0A" && !remote_end && end == wildcard;
      if (end != v4 && end != mapped && !listener) continue;
      const auto colon = queues.find(':');
      const std::uint64_t queued =
          colon == std::string::npos ? 0 : std::strtoull(queues.c_str() + colon + 1, nullptr, 16);
      rows.push_back({state, queued});
    }
  }
  return rows;
}

// Whether something listens on 127.0.0.1:port (read from the kernel's table,
// so that no connection reaches the origin behind it).
bool listening(std::uint16_t port) {
  const auto rows = rows_on(port);
  return std::any_of(rows.begin(), rows.end(), [](const TableRow& r) { return r.state == "0A"; });
}

std::uint16_t unused_port(std::uint16_t from) {
  for (std::uint16_t p = from; p < from + 1000; ++p) {
    if (!listening(p)) return p;
  }
  return from;
}

bool make_key(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path.string() + ".pub", ec);
  return platform::testing::run_program("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", path.string()})
             .exit_code == 0;
}

}  // namespace

namespace {

// A task's run time from the scheduler's own account, in nanoseconds: stat's
// user and system times come in 10 ms ticks, a tenth of what a relay spends
// at the offered rate in one run.
double run_seconds(const fs::path& task) {
  std::ifstream in(task / "schedstat");
  unsigned long long ns = 0;
  if (!(in >> ns)) return 0;
  return static_cast<double>(ns) / 1e9;
}

}  // namespace

double process_cpu_seconds(int pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const auto f = stat_fields(proc / "stat");
  if (f.size() < 18) return 0;
  // Live threads by their run time; children the process reaped only in ticks.
  double total = (std::stod(f[16]) + std::stod(f[17])) / ticks_per_second();
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) total += run_seconds(task.path());
  return total;
}

double tree_cpu_seconds(int pid) {
  double total = process_cpu_seconds(pid);
  for (int child : children_of(pid)) total += tree_cpu_seconds(child);
  return total;
}

std::map<int, double> thread_cpu_seconds(int pid) {
  std::map<int, double> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    out[std::atoi(task.path().filename().c_str())] = run_seconds(task.path());
  }
  return out;
}

std::uint64_t sleeps(int pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view key = "voluntary_ctxt_switches:";
      if (line.starts_with(key)) total += std::strtoull(line.c_str() + key.size(), nullptr, 10);
    }
  }
  return total;
}

double busiest_thread_seconds(const std::map<int, double>& before, const std::map<int, double>& after) {
  double most = 0;
  for (const auto& [tid, s] : after) {
    const auto it = before.find(tid);
    most = std::max(most, s - (it == before.end() ? 0 : it->second));
  }
  return most;
}

namespace {

// The cores this process may run on; none when they cannot be read.
std::optional<cpu_set_t> our_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return std::nullopt;
  return cores;
}

bool among(const cpu_set_t& cores, int core) { return core >= 0 && core < CPU_SETSIZE && CPU_ISSET(core, &cores); }

}  // namespace

CoreTicks core_ticks() {
  const auto mine = our_cores();
  if (!mine) return {};
  CoreTicks t;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // "cpuN user nice system idle iowait irq softirq steal ...": the total
    // line ("cpu ") and the lines after the cores' are not ours.
    if (!line.starts_with("cpu") || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
    std::istringstream fields(line.substr(3));
    int core = -1;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    fields >> core >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    if (!fields || !among(*mine, core)) continue;
    t.busy += user + nice + system + irq + softirq;
    t.steal += steal;
  }
  return t;
}

double stolen_share(const CoreTicks& before, const CoreTicks& after) {
  const std::uint64_t busy = after.busy - before.busy;
  const std::uint64_t steal = after.steal - before.steal;
  if (busy + steal == 0) return std::nan("");
  return static_cast<double>(steal) / static_cast<double>(busy + steal);
}

CrossCoreInterrupts cross_core_interrupts() {
  const auto mine = our_cores();
  if (!mine) return {};
  std::ifstream in("/proc/interrupts");
  std::string header;
  if (!std::getline(in, header)) return {};
  // The header names the columns' cores: "CPU0 CPU1 ...".
  std::vector<int> cores;
  std::istringstream names(header);
  for (std::string name; names >> name;) cores.push_back(name.starts_with("CPU") ? std::atoi(name.c_str() + 3) : -1);
  CrossCoreInterrupts counts;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    std::uint64_t* into = label == "CAL:" || label == "RES:" ? &counts.wakes
                          : label == "TLB:"                  ? &counts.shootdowns
                                                             : nullptr;
    if (into == nullptr) continue;
    for (const int core : cores) {
      std::uint64_t n = 0;
      if (!(fields >> n)) break;
      if (among(*mine, core)) *into += n;
    }
  }
  return counts;
}

SyscallCounter::SyscallCounter(int pid, double seconds) {
  thread_ = std::thread([this, pid, seconds] {
    char span[32];
    std::snprintf(span, sizeof span, "%.2f", seconds);
    // 0x830: the x2APIC's interrupt command register. Whether the kernel
    // traces MSR writes shows only once tracefs is mounted, which perf itself
    // does on its first run: so perf is asked, and a refusal is remembered.
    static std::atomic<bool> msr_traced{true};
    auto count = [&](bool with_msr) {
      std::vector<std::string> args{"stat", "-x,", "-e", "raw_syscalls:sys_enter"};
      if (with_msr) args.insert(args.end(), {"-e", "msr:write_msr", "--filter", "msr == 0x830"});
      // perf counts the process while its own command (the sleep) runs.
      args.insert(args.end(), {"-p", std::to_string(pid), "--", "sleep", span});
      return platform::testing::run_program("/usr/bin/perf", args, std::nullopt, {},
                                            std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 10000));
    };
    const bool with_msr = msr_traced.load();
    auto r = count(with_msr);
    if (with_msr && r.exit_code != 0 && r.err.find("msr:write_msr") != std::string::npos) {
      msr_traced.store(false);
      r = count(false);
    }
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      // "<not counted>" (perf could not count the process) leaves no count:
      // it is not a run without syscalls.
      if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
        result_ = std::strtoull(line.c_str(), nullptr, 10);
      } else if (line.find("msr:write_msr") != std::string::npos) {
        wakes_sent_ = std::strtoull(line.c_str(), nullptr, 10);
      }
    }
  });
}

SyscallCounter::~SyscallCounter() {
  if (thread_.joinable()) thread_.join();
}

std::optional<std::uint64_t> SyscallCounter::count() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

std::optional<std::uint64_t> SyscallCounter::wakes_sent() {
  if (thread_.joinable()) thread_.join();
  return wakes_sent_;
}

std::unique_ptr<SshAnchor> SshAnchor::start(const fs::path& dir, std::uint16_t origin_port,
                                             const std::optional<platform::testing::Environment>& client_env) {
  if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh")) {
    std::printf("OpenSSH is not installed (scripts/setup installs it): no ssh -R figures\n");
    return nullptr;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  // sshd's privilege separation needs its folder; the package's boot-time
  // entry makes it only where systemd runs.
  fs::create_directories("/run/sshd", ec);
  const auto host_key = dir / "host_key";
  const auto user_key = dir / "user_key";
  if (!make_key(host_key) || !make_key(user_key)) {
    std::printf("ssh-keygen failed: no ssh -R figures\n");
    return nullptr;
  }
  fs::copy_file(user_key.string() + ".pub", dir / "authorized_keys", fs::copy_options::overwrite_existing, ec);
  auto anchor = std::unique_ptr<SshAnchor>(new SshAnchor());
  const std::uint16_t sshd_port = unused_port(22000 + static_cast<std::uint16_t>(std::rand() % 5000));
  anchor->listen_port_ = unused_port(static_cast<std::uint16_t>(sshd_port + 1));
  const auto config = dir / "sshd_config";
  {
    std::ofstream out(config);
    out << "ListenAddress 127.0.0.1\nPort " << sshd_port << "\nHostKey " << host_key.string()
        << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
        << "\nPubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
           "PermitRootLogin prohibit-password\nStrictModes no\nAllowTcpForwarding remote\nGatewayPorts no\n"
           "PidFile none\nCiphers aes128-gcm@openssh.com\nCompression no\nLogLevel ERROR\n";
  }
  anchor->server_ = std::make_unique<platform::testing::BackgroundProgram>(
      "/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", config.string()});
  for (int i = 0; i < 200 && !listening(sshd_port); ++i) std::this_thread::sleep_for(25ms);
  if (!listening(sshd_port)) {
    std::printf("sshd did not listen on 127.0.0.1:%u: no ssh -R figures\n", sshd_port);
    return nullptr;
  }
  const char* user = std::getenv("USER");
  const std::string login = std::string(user != nullptr && *user != '\0' ? user : "root") + "@127.0.0.1";
  const std::string forward =
      std::to_string(anchor->listen_port_) + ":127.0.0.1:" + std::to_string(origin_port);
  anchor->client_ = std::make_unique<platform::testing::BackgroundProgram>(
      "/usr/bin/ssh",
      std::vector<std::string>{"-N", "-T", "-F", "/dev/null", "-i", user_key.string(), "-p",
                               std::to_string(sshd_port), "-c", "aes128-gcm@openssh.com", "-o",
                               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                               "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "Compression=no", "-o",
                               "LogLevel=ERROR", "-R", forward, login},
      client_env);
  for (int i = 0; i < 400 && !listening(anchor->listen_port_); ++i) std::this_thread::sleep_for(25ms);
  if (!listening(anchor->listen_port_)) {
    std::printf("ssh -R did not open 127.0.0.1:%u: no ssh -R figures\n", anchor->listen_port_);
    return nullptr;
  }
  return anchor;
}

namespace {

PortSockets sockets_of(const std::vector<TableRow>& rows) {
  static const std::map<std::string, std::string> names{
      {"01", "ESTABLISHED"}, {"02", "SYN_SENT"}, {"03", "SYN_RECV"},   {"04", "FIN_WAIT1"},
      {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"}, {"07", "CLOSE"},     {"08", "CLOSE_WAIT"},
      {"09", "LAST_ACK"},    {"0B", "CLOSING"},   {"0C", "NEW_SYN_RECV"}};
  PortSockets out;
  for (const auto& row : rows) {
    if (row.state == "0A") {
      out.waiting_accept += static_cast<int>(row.queued);
      continue;
    }
    const auto name = names.find(row.state);
    ++out.states[name == names.end() ? row.state : name->second];
  }
  return out;
}

}  // namespace

PortSockets port_sockets(std::uint16_t port) { return sockets_of(rows_on(port)); }
PortSockets peer_sockets(std::uint16_t port) { return sockets_of(rows_on(port, true)); }

std::string describe(const PortSockets& sockets) {
  std::string text;
  for (const auto& [state, n] : sockets.states) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + state;
  if (sockets.waiting_accept > 0) {
    text += (text.empty() ? "" : ", ") + std::to_string(sockets.waiting_accept) + " waiting to be accepted";
  }
  return text.empty() ? "none" : text;
}

}  // namespace vpntolvek::bench
