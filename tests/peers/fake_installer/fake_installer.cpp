// A stand-in for the installer a bundle carries. Environment:
//   VT_FAKE_INSTALLER_RECORD  file to write the record to (written whole, then renamed)
//   VT_FAKE_INSTALLER_MODE    "exit0" (default), "exit1" or "sleep" (sleeps 30 s after writing)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* record = std::getenv("VT_FAKE_INSTALLER_RECORD");
  const char* mode_text = std::getenv("VT_FAKE_INSTALLER_MODE");
  const std::string mode = mode_text ? mode_text : "exit0";
  if (record) {
    std::ostringstream out;
    for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd)) out << "cwd=" << cwd << "\n";
    out << "pid=" << ::getpid() << "\n";
    out << "sid=" << ::getsid(0) << "\n";
    std::ifstream cgroup("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroup, line)) out << "cgroup=" << line << "\n";
    for (char** e = environ; *e; ++e) out << "env=" << *e << "\n";
    const std::string temp = std::string(record) + ".tmp";
    {
      std::ofstream file(temp, std::ios::binary);
      file << out.str();
    }
    std::rename(temp.c_str(), record);
  }
  if (mode == "sleep") ::sleep(30);
  return mode == "exit1" ? 1 : 0;
}
