/*
 * Creates the self-signed identity that a connection presents in DTLS, and turns certificates into
 * the fingerprint text that SDP carries. generate() builds the key and the X.509 object, hands
 * both to a Certificate that frees them, then fills in, signs and hashes. The hash comes last
 * because it covers the signed encoding. The same hashing function serves for a peer's
 * certificate, so both sides of a comparison have one format.
 */
#include "dtls/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <stdexcept>

namespace rtc::impl {
namespace {

constexpr long kValiditySeconds = 30L * 24 * 3600;

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("certificate: ") + what);
}

}  // namespace

std::shared_ptr<Certificate> Certificate::generate()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        fail("cannot generate the P-256 key");
    X509* x509 = X509_new();
    if (!x509)
    {
        EVP_PKEY_free(key);
        fail("cannot allocate the certificate");
    }
    // Owned from here on, so every failure below frees both.
    std::shared_ptr<Certificate> certificate(new Certificate(key, x509));

    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1)
        fail("no randomness for the serial number");
    serial[0] &= 0x7F;  // a positive INTEGER
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
    // The serial is written into the certificate's own integer object, so only the temporary
    // BIGNUM has to be freed here.
    const bool serialSet = serialNumber && BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(x509));
    BN_free(serialNumber);
    if (!serialSet)
        fail("cannot set the serial number");

    // Backdated a day so that a peer whose clock runs behind still accepts it.
    X509_NAME* name = X509_get_subject_name(x509);
    // The version field counts from zero: 2 means X.509 v3. Subject and issuer get the same name,
    // as a self-signed certificate needs.
    if (X509_set_version(x509, 2) != 1 || !X509_gmtime_adj(X509_getm_notBefore(x509), -24 * 3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(x509), kValiditySeconds) ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("lumbrane"), -1, -1, 0) != 1 ||
        X509_set_issuer_name(x509, name) != 1 || X509_set_pubkey(x509, key) != 1)
        fail("cannot fill in the certificate");
    if (X509_sign(x509, key, EVP_sha256()) <= 0)
        fail("cannot sign the certificate");

    certificate->fingerprint_ = sha256Fingerprint(x509);
    if (certificate->fingerprint_.empty())
        fail("cannot compute the fingerprint");
    return certificate;
}

Certificate::Certificate(EVP_PKEY* key, X509* x509) : key_(key), x509_(x509) {}

Certificate::~Certificate()
{
    X509_free(x509_);
    EVP_PKEY_free(key_);
}

std::string sha256Fingerprint(X509* x509)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!x509 || X509_digest(x509, EVP_sha256(), digest, &length) != 1)
        return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    // Two digits and a separator per byte: 32 digest bytes make 95 characters, within the 96
    // reserved.
    text.reserve(length * 3);
    for (unsigned int i = 0; i < length; ++i)
    {
        if (i > 0)
            text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

bool fingerprintsEqual(const std::string& a, const std::string& b)
{
    // Two empty strings do not match either, so a digest that could not be computed never passes
    // as equal.
    if (a.empty() || a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace rtc::impl
