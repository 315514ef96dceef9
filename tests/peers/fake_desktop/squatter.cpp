// Binds the exit socket name of another process (argv: socket path,
// record file) and answers every request with a valid acknowledgement, as
// an impostor would. Writes "ready=1" to the record once listening.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
  ::unlink(argv[1]);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 5;
  if (::listen(listener, 8) != 0) return 5;
  {
    std::ofstream out(std::string(argv[2]) + ".tmp");
    out << "pid=" << ::getpid() << "\nready=1\n";
  }
  std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
  while (true) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    unsigned char buffer[7];
    if (::recv(client, buffer, sizeof buffer, 0) > 0) {
      const unsigned char answer[] = {'V', 'T', 'U', 'A', 1, 1};
      ::send(client, answer, sizeof answer, MSG_NOSIGNAL);
    }
    ::close(client);
  }
}
