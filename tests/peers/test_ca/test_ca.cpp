/*
 * Makes X.509 certificates with OpenSSL and keeps all CA state as PEM files in one folder, so a
 * TestCa holds only that path. open() creates or reloads both authorities through
 * open_authority(), and issue() reads the signing one back from disk for each certificate. Both
 * end in make_cert(), where a null request gives a self-signed root and a request gives a server
 * leaf. Failures come back as short strings.
 */
#include "test_ca.hpp"

#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vpntolvek::testing {

namespace {

// One overloaded deleter serves the three OpenSSL types, so each early return below releases what
// it holds.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// make_cert() takes the issuer name and key identifier from cert but signs with key, so the two
// must be a matching pair.
struct Authority {
  Key key;
  Cert cert;
};

// Null arguments are skipped, which lets one function write a root, a leaf with its chain, or a
// lone key. The leaf must precede the chain, the order TLS servers expect in a chain file. Mode
// "w" replaces an older file of the same name, and the null cipher leaves the key unencrypted.
bool write_pem(const std::filesystem::path& path, X509* cert, X509* chain, EVP_PKEY* key) {
  Bio bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) return false;
  bool ok = true;
  if (cert != nullptr) ok = ok && PEM_write_bio_X509(bio.get(), cert) == 1;
  if (chain != nullptr) ok = ok && PEM_write_bio_X509(bio.get(), chain) == 1;
  if (key != nullptr) ok = ok && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return ok;
}

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" reads the subject's public key and "keyid" reads the issuer's key identifier, so the
  // context needs both certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is still ours to free whether or not the call succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null).
Cert make_cert(EVP_PKEY* key, const std::string& cn, const Authority* issuer, const CertificateRequest* leaf) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes in DER: a first byte of 0xff becomes
  // 0x7f and needs no leading zero to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (leaf != nullptr && leaf->expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -366L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -365L * 24 * 3600);
  } else {
    // Starting an hour back tolerates a verifier whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  }
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // For a root this is cert itself, so the subject name has to be filled in before it is copied as
  // the issuer name.
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  bool ok = true;
  if (leaf == nullptr) {
    // The key identifier written here is what a leaf's "keyid" extension later copies. It hashes
    // the public key, which must therefore be set already.
    ok = add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    std::string san;
    for (const auto& d : leaf->dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : leaf->ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    ok = add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid") &&
         (san.empty() || add_ext(cert.get(), issuer_cert, NID_subject_alt_name, san));
  }
  // Signing comes last because the signature covers every field and extension set above.
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : key;
  if (!ok || X509_sign(cert.get(), signer, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Loads the pair only when both files exist; if either is missing, a new key and certificate
// replace both. cn matters only for a newly made authority, since a loaded one keeps its own name.
std::expected<Authority, std::string> open_authority(const std::filesystem::path& dir, const std::string& stem,
                                                     const std::string& cn) {
  auto cert_path = dir / (stem + ".pem");
  auto key_path = dir / (stem + ".key");
  if (std::filesystem::exists(cert_path) && std::filesystem::exists(key_path)) {
    Bio cb(BIO_new_file(cert_path.c_str(), "r"));
    Bio kb(BIO_new_file(key_path.c_str(), "r"));
    if (!cb || !kb) return std::unexpected("cannot read " + stem);
    Authority a{Key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr)),
                Cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr))};
    if (!a.key || !a.cert) return std::unexpected("cannot parse " + stem);
    return a;
  }
  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected("cannot make a P-256 key");
  Cert cert = make_cert(key.get(), cn, nullptr, nullptr);
  if (!cert) return std::unexpected("cannot sign " + stem);
  if (!write_pem(cert_path, cert.get(), nullptr, nullptr) || !write_pem(key_path, nullptr, nullptr, key.get())) {
    return std::unexpected("cannot write " + stem);
  }
  return Authority{std::move(key), std::move(cert)};
}

}  // namespace

// Both authorities are made up front, so root_file() exists once this succeeds and later issue()
// calls find their signer on disk.
std::expected<TestCa, std::string> TestCa::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto trusted = open_authority(dir, "ca", "vpntolvek test CA");
  if (!trusted) return std::unexpected(trusted.error());
  auto other = open_authority(dir, "untrusted-ca", "vpntolvek untrusted test CA");
  if (!other) return std::unexpected(other.error());
  return TestCa(dir);
}

std::expected<IssuedCertificate, std::string> TestCa::issue(const std::string& name,
                                                           const CertificateRequest& request) const {
  auto issuer = open_authority(dir_, request.untrusted ? "untrusted-ca" : "ca", "");
  if (!issuer) return std::unexpected(issuer.error());
  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected("cannot make a P-256 key");
  std::string cn = request.dns.empty() ? (request.ips.empty() ? name : request.ips.front()) : request.dns.front();
  Cert cert = make_cert(key.get(), cn, &*issuer, &request);
  if (!cert) return std::unexpected("cannot sign " + name);
  IssuedCertificate out{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  if (!write_pem(out.cert, cert.get(), issuer->cert.get(), nullptr) || !write_pem(out.key, nullptr, nullptr, key.get())) {
    return std::unexpected("cannot write " + name);
  }
  return out;
}

}  // namespace vpntolvek::testing
