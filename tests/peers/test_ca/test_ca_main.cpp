// test_ca <dir> <name> [dns:NAME]... [ip:ADDR]... [expired] [untrusted]
// Makes (or reuses) the test CAs in <dir>, issues <name>.pem/<name>.key and
// prints the three paths: root, certificate, key.
#include <cstdio>
#include <string>

#include "test_ca.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: test_ca <dir> <name> [dns:NAME] [ip:ADDR] [expired] [untrusted]\n");
    return 2;
  }
  vpntolvek::testing::CertificateRequest request;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("dns:")) {
      request.dns.push_back(arg.substr(4));
    } else if (arg.starts_with("ip:")) {
      request.ips.push_back(arg.substr(3));
    } else if (arg == "expired") {
      request.expired = true;
    } else if (arg == "untrusted") {
      request.untrusted = true;
    } else {
      std::fprintf(stderr, "test_ca: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  auto ca = vpntolvek::testing::TestCa::open(argv[1]);
  if (!ca) {
    std::fprintf(stderr, "test_ca: %s\n", ca.error().c_str());
    return 1;
  }
  auto issued = ca->issue(argv[2], request);
  if (!issued) {
    std::fprintf(stderr, "test_ca: %s\n", issued.error().c_str());
    return 1;
  }
  std::printf("%s\n%s\n%s\n", ca->root_file().c_str(), issued->cert.c_str(), issued->key.c_str());
  return 0;
}
