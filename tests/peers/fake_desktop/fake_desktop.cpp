// A stand-in for the desktop app. Arguments:
//   --mode M        ack-exit (default), ack-stay, no-socket, bad-ack-long,
//                   bad-ack-value, silence, full-backlog
//   --record FILE   where to write the record (else $HOME/fake-desktop.record)
//   --loginuid N    write /proc/self/loginuid first (a new audit session)
//   --uid N --gid N drop to these ids before serving
//   --ignore-term   ignore SIGTERM (else it ends the process)
//   --start-hidden  accepted, recorded
// Each valid request adds a line to FILE.requests.
// The record ("key=value" lines: pid, uid, sid, arg, env, then ready=1) is
// written whole and renamed into place once the socket listens.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

void write_record(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
  }
  std::rename(temp.c_str(), path.c_str());
}

bool valid_request(const unsigned char* buffer, ssize_t n) {
  static const unsigned char request[] = {'V', 'T', 'U', 'X', 1, 1};
  return n == 6 && std::memcmp(buffer, request, 6) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "ack-exit", record;
  long loginuid = -1, uid = -1, gid = -1;
  bool ignore_term = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--mode") mode = next();
    else if (a == "--record") record = next();
    else if (a == "--loginuid") loginuid = std::stol(next());
    else if (a == "--uid") uid = std::stol(next());
    else if (a == "--gid") gid = std::stol(next());
    else if (a == "--ignore-term") ignore_term = true;
  }
  if (loginuid >= 0) {
    std::ofstream out("/proc/self/loginuid");
    out << loginuid;
    out.flush();
    if (!out) return 3;
  }
  if (gid >= 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0) return 4;
  }
  if (uid >= 0 && ::setresuid(uid, uid, uid) != 0) return 4;
  if (ignore_term) ::signal(SIGTERM, SIG_IGN);
  if (record.empty()) {
    const char* home = std::getenv("HOME");
    record = std::string(home ? home : "/tmp") + "/fake-desktop.record";
  }

  const std::string session = read_file("/proc/self/sessionid");
  const char* sys_root = std::getenv("VPNTOLVEK_SYSTEM_ROOT");
  std::string root = sys_root && *sys_root ? sys_root : "/";
  if (root.back() != '/') root += '/';
  const std::string dir = root + "run/user/" + std::to_string(::getuid()) + "/vpntolvek";
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/UninstallExit.v1.s" + session + ".p" + std::to_string(::getpid());

  std::ostringstream out;
  out << "pid=" << ::getpid() << "\nuid=" << ::getuid() << "\nsid=" << session << "\n";
  for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  for (char** e = environ; *e; ++e) out << "env=" << *e << "\n";

  int listener = -1;
  if (mode != "no-socket") {
    listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      out << "ready=0\n";
      write_record(record, out.str());
      return 5;
    }
    if (::listen(listener, mode == "full-backlog" ? 0 : 8) != 0) return 5;
    if (mode == "full-backlog") {
      // Fill the queue with connections nobody accepts.
      for (int i = 0; i < 4; ++i) {
        const int filler = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
      }
    }
  }

  out << "ready=1\n";
  write_record(record, out.str());

  if (listener < 0 || mode == "full-backlog") {
    while (true) ::pause();
  }
  while (true) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    unsigned char buffer[7];
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) {
      ::close(client);
      continue;
    }
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (!valid_request(buffer, n)) {
      ::close(client);
      continue;
    }
    {
      // Every valid request is noted beside the record.
      std::ofstream(record + ".requests", std::ios::app) << "request\n";
    }
    if (mode == "silence") {
      while (true) ::pause();
    }
    if (mode == "bad-ack-long") {
      const unsigned char answer[] = {'V', 'T', 'U', 'A', 1, 1, 0};
      ::send(client, answer, sizeof answer, MSG_NOSIGNAL);
    } else if (mode == "bad-ack-value") {
      const unsigned char answer[] = {'V', 'T', 'U', 'A', 1, 2};
      ::send(client, answer, sizeof answer, MSG_NOSIGNAL);
    } else {
      const unsigned char answer[] = {'V', 'T', 'U', 'A', 1, 1};
      ::send(client, answer, sizeof answer, MSG_NOSIGNAL);
    }
    ::close(client);
    if (mode == "ack-exit") {
      ::unlink(path.c_str());
      return 0;
    }
  }
}
