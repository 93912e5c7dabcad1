#pragma once

#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rtc::impl {

// The self-signed identity of one connection: an ECDSA P-256 key and its certificate. Peers
// authenticate it only through the SHA-256 fingerprint carried in the SDP.
class Certificate
{
public:
    // Throws std::runtime_error when OpenSSL cannot make the key or the certificate.
    static std::shared_ptr<Certificate> generate();

    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // Upper-case colon-separated SHA-256 hex, the value of `a=fingerprint:sha-256`.
    const std::string& fingerprint() const { return fingerprint_; }

    X509* x509() const { return x509_; }
    EVP_PKEY* privateKey() const { return key_; }

private:
    Certificate(EVP_PKEY* key, X509* x509);

    EVP_PKEY* key_;
    X509* x509_;
    std::string fingerprint_;
};

// The SHA-256 fingerprint of any certificate, formatted as Certificate::fingerprint(); empty
// when it cannot be computed.
std::string sha256Fingerprint(X509* x509);

// Fingerprints as they appear in SDP: hex case does not matter; an empty one matches nothing.
bool fingerprintsEqual(const std::string& a, const std::string& b);

}  // namespace rtc::impl
