#pragma once
// What the relay bench measures other relays and the agent's process with:
// the CPU a process (and what it started) used, read from /proc; the
// syscalls it made, counted by `perf stat`; and OpenSSH's reverse tunnel,
// an sshd of the bench's own on loopback with keys made for the run.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vpntolvek/platform/test_process.hpp"

namespace vpntolvek::bench {

// CPU time of `pid`'s live threads (the scheduler's run time, to the
// nanosecond) and of the children it reaped, in seconds; 0 when the process
// is gone. A thread that ends between two readings takes its time with it.
double process_cpu_seconds(int pid);
// The same for `pid` and every live process below it (sshd's per-connection
// processes).
double tree_cpu_seconds(int pid);
// CPU seconds of each thread of `pid`, by thread id.
std::map<int, double> thread_cpu_seconds(int pid);
// Times the threads of `pid` went to sleep of their own accord (voluntary
// context switches, from /proc): each is a wake-up when it ends.
std::uint64_t sleeps(int pid);
// The most one thread used between two readings.
double busiest_thread_seconds(const std::map<int, double>& before, const std::map<int, double>& after);

// Time of the cores this process may run on, from /proc/stat, in ticks:
// what their tasks ran, and what the hypervisor ran elsewhere while they
// waited for it (steal). The share stolen between two readings is how much
// of the cores' time the host took back: a round the host starves runs
// slower in every relay, and its CPU per byte rises with it.
struct CoreTicks {
  std::uint64_t busy = 0;
  std::uint64_t steal = 0;
};
CoreTicks core_ticks();
// Steal as a share of busy plus steal between two readings; NaN when none ran.
double stolen_share(const CoreTicks& before, const CoreTicks& after);

// Interrupts one core sends another, received by the cores this process
// may run on, from /proc/interrupts: a wake-up of a task on another core
// (function call and rescheduling interrupts) and TLB shootdowns. On a
// guest each costs the sender an exit to the hypervisor.
struct CrossCoreInterrupts {
  std::uint64_t wakes = 0;      // "CAL" and "RES"
  std::uint64_t shootdowns = 0;  // "TLB"
};
CrossCoreInterrupts cross_core_interrupts();

// Syscalls `pid` makes over the next `seconds`, counted by perf in a thread
// of its own; `count()` waits for the end. nullopt when perf counted nothing
// it could report. Where the kernel traces MSR writes, perf also counts the
// wakes `pid` sends to other cores (writes of the x2APIC's interrupt
// command register): on a guest each one traps to the hypervisor, at a cost
// to the sender that sampling profilers do not see.
class SyscallCounter {
 public:
  SyscallCounter(int pid, double seconds);
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;
  std::optional<std::uint64_t> count();
  std::optional<std::uint64_t> wakes_sent();

 private:
  std::thread thread_;
  std::optional<std::uint64_t> result_;
  std::optional<std::uint64_t> wakes_sent_;
};

// The sockets on 127.0.0.1:port in the kernel's table, for a report when
// a test hangs: how many are in each state but listening (by the table's
// name, "ESTABLISHED", "CLOSE_WAIT", ...), and how many connections wait on
// the listener, if any, to be accepted.
struct PortSockets {
  std::map<std::string, int> states;
  int waiting_accept = 0;
};
PortSockets port_sockets(std::uint16_t port);
// The same for the other ends: the sockets on 127.0.0.1 connected to `port`.
PortSockets peer_sockets(std::uint16_t port);
// "3 ESTABLISHED, 1 CLOSE_WAIT, 2 waiting to be accepted"; "none" for none.
std::string describe(const PortSockets& sockets);

// `ssh -N -R` through an sshd of its own on 127.0.0.1, cipher
// aes128-gcm@openssh.com: a connection to `listen_port()` reaches
// 127.0.0.1:origin through the ssh client, as one through the relay peer
// reaches it through the agent. Both programs end by their pids with the object.
class SshAnchor {
 public:
  // nullopt (with the reason printed) when OpenSSH is missing or did not start.
  // `client_env`: the ssh client's whole environment, when not this process's.
  static std::unique_ptr<SshAnchor> start(const std::filesystem::path& dir, std::uint16_t origin_port,
                                          const std::optional<platform::testing::Environment>& client_env = std::nullopt);
  std::uint16_t listen_port() const { return listen_port_; }
  int client_pid() const { return client_->pid(); }
  int server_pid() const { return server_->pid(); }

 private:
  std::unique_ptr<platform::testing::BackgroundProgram> server_;
  std::unique_ptr<platform::testing::BackgroundProgram> client_;
  std::uint16_t listen_port_ = 0;
};

}  // namespace vpntolvek::bench
