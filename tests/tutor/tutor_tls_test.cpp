// wss for an https base: the tutor's certificate is checked against the trusted roots and the
// host name, as for any other call to the maker's services.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "tutor_fixture.hpp"

namespace quarvel {
namespace {

using test::closed_event;
using test::error_event;
using test::kConnectionId;
using test::message_event;
using test::open_event;
using test::succeeded;
using test::TutorEvents;

// Runs write against a memory BIO and returns what it wrote, or an empty string when write does
// not return 1.
std::string pem_of(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (write(bio) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  return out;
}

// A self-signed certificate (its own root) for the subject alternative name `san`.
fake::TlsIdentity self_signed(const std::string& san) {
  // Makes a P-256 key; version value 2 is X.509 v3, as the field counts from 0.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour before now to one hour after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tutor stand-in"), -1,
                             -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, so it is self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate, which the extension values are resolved against.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  // CA:TRUE and keyCertSign let the certificate act as its own root once trusted; san holds the IP
  // or DNS name that host checking compares.
  const std::pair<int, std::string> extensions[] = {
      {NID_subject_alt_name, san},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension made here is freed right after.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, key, EVP_sha256());
  // The certificate and an unencrypted private key, both in PEM form.
  fake::TlsIdentity identity{pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); }),
                             pem_of([&](BIO* bio) {
                               return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
                             })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

// OpenSSL reads SSL_CERT_FILE for its default roots: the test trusts its own certificate.
std::unique_ptr<test::ScopedEnv> trust(const fake::TlsIdentity& identity) {
  const auto file = test::make_temp_dir("roots") / "root.pem";
  // The temporary file holds only this certificate, so it is the sole root.
  std::ofstream(file) << identity.certificate_pem;
  // Each test keeps the returned object in a local, so the variable stays set while it connects.
  return std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", file.string());
}

class TutorTls : public test::TutorTest {
 protected:
  explicit TutorTls(const fake::TlsIdentity& identity = self_signed("IP:127.0.0.1"))
      : TutorTest(TutorLimits{}, identity), identity_(identity) {}

  // The open itself is accepted even though the connection then fails; waits for closed and
  // returns every event.
  std::vector<Json> failed_connection() {
    TutorEvents events;
    EXPECT_TRUE(succeeded(open(kConnectionId, events)));
    EXPECT_TRUE(events.wait_closed());
    return events.events();
  }

  fake::TlsIdentity identity_;
};

TEST_F(TutorTls, AnHttpsBaseConnectsOverTlsToATrustedTutor) {
  // An https base means the tutor is reached over wss.
  ASSERT_TRUE(tutor_.base_url().starts_with("https://127.0.0.1:"));
  auto trusted = trust(identity_);
  auto events = connect();
  ASSERT_TRUE(succeeded(send(kConnectionId, R"({"over":"tls"})")));
  ASSERT_TRUE(events.wait_for("message"));
  ASSERT_TRUE(succeeded(close(kConnectionId)));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(), (std::vector<Json>{open_event(), message_event(R"({"over":"tls"})"), closed_event()}));
  ASSERT_EQ(tutor_.handshakes().size(), 1u);
  EXPECT_EQ(tutor_.handshakes()[0].header("host"), "127.0.0.1:" + std::to_string(tutor_.port()));
}

// No trust() call, so the certificate is not among the roots: error then closed, with no open.
TEST_F(TutorTls, AnUntrustedCertificateIsRefused) {
  EXPECT_EQ(failed_connection(), (std::vector<Json>{error_event("无法连接导师，请重新打开练习"), closed_event()}));
  // The TLS failure happens before the WebSocket handshake, so the tutor records none.
  EXPECT_TRUE(tutor_.handshakes().empty()) << "nothing was sent over the untrusted connection";
}

class TutorTlsOtherName : public TutorTls {
 protected:
  // Trusted, but issued only for a DNS name, which cannot match the address 127.0.0.1.
  TutorTlsOtherName() : TutorTls(self_signed("DNS:tutor.example.test")) {}
};

TEST_F(TutorTlsOtherName, ATrustedCertificateForAnotherHostIsRefused) {
  auto trusted = trust(identity_);
  EXPECT_EQ(failed_connection(), (std::vector<Json>{error_event("无法连接导师，请重新打开练习"), closed_event()}));
  EXPECT_TRUE(tutor_.handshakes().empty());
}

}  // namespace
}  // namespace quarvel
