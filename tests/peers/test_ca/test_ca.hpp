#pragma once
// A certificate authority for tests: P-256 keys and certificates made at run
// time in the test's temporary folder. Point the code under test at
// root_file() with SSL_CERT_FILE. A second, untrusted CA signs the
// "untrusted" certificates.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vpntolvek::testing {

struct CertificateRequest {
  std::vector<std::string> dns;  // subjectAltName DNS entries
  std::vector<std::string> ips;  // subjectAltName IP entries ("127.0.0.1", "::1")
  bool expired = false;          // valid for a day that ended a year ago
  bool untrusted = false;        // signed by the second CA
};

struct IssuedCertificate {
  std::filesystem::path cert;  // PEM: the leaf, then its CA
  std::filesystem::path key;   // PEM: PKCS#8 private key
};

class TestCa {
 public:
  // Makes both CAs in `dir`, or loads them when `dir` already holds them.
  static std::expected<TestCa, std::string> open(const std::filesystem::path& dir);

  // The trusted root (PEM), for SSL_CERT_FILE.
  std::filesystem::path root_file() const { return dir_ / "ca.pem"; }
  const std::filesystem::path& dir() const { return dir_; }

  // Writes <name>.pem and <name>.key into the folder.
  std::expected<IssuedCertificate, std::string> issue(const std::string& name, const CertificateRequest& request) const;

  // The usual set: localhost, 127.0.0.1 and ::1.
  static CertificateRequest loopback() { return {{"localhost"}, {"127.0.0.1", "::1"}}; }
  static CertificateRequest ip_only() { return {{}, {"127.0.0.1", "::1"}}; }
  static CertificateRequest dns_only() { return {{"localhost"}, {}}; }
  static CertificateRequest wrong_host() { return {{"wrong.example"}, {"10.9.9.9"}}; }
  static CertificateRequest expired() { return {{"localhost"}, {"127.0.0.1", "::1"}, true}; }
  static CertificateRequest untrusted() { return {{"localhost"}, {"127.0.0.1", "::1"}, false, true}; }

 private:
  explicit TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace vpntolvek::testing
