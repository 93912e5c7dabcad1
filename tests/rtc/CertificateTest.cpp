/*
 * Generates two certificates and checks with OpenSSL that they differ and that the first is a
 * currently valid, self-signed P-256 one, then tests how fingerprints are computed and compared.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <regex>

#include "dtls/certificate.hpp"

namespace rtc::impl {
namespace {

TEST(Certificate, FreshSelfSignedP256WithSha256Fingerprint)
{
    const auto first = Certificate::generate();
    const auto second = Certificate::generate();
    // A SHA-256 digest is 32 bytes, hence 31 upper-case pairs with a colon and a last one without.
    EXPECT_TRUE(std::regex_match(first->fingerprint(), std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
        << first->fingerprint();
    EXPECT_NE(first->fingerprint(), second->fingerprint());
    EXPECT_EQ(sha256Fingerprint(first->x509()), first->fingerprint());

    char group[32] = {};
    size_t length = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(first->privateKey(), group, sizeof group, &length), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(first->x509()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(first->x509(), first->privateKey()), 1);
    EXPECT_EQ(X509_check_issued(first->x509(), first->x509()), X509_V_OK);
    // X509_cmp_current_time returns 0 on error, so the strict comparisons also reject a time that
    // cannot be read.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(first->x509())), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(first->x509())), 0);
}

TEST(Certificate, FingerprintComparison)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool equal;
    };
    // Case is ignored, but a trailing colon is a mismatch, and two empty fingerprints do not count
    // as equal.
    const Case cases[] = {
        {"AB:CD:01", "AB:CD:01", true}, {"ab:cd:01", "AB:CD:01", true}, {"AB:CD:01", "AB:CD:02", false},
        {"AB:CD:01", "AB:CD:01:", false}, {"", "", false},              {"", "AB", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fingerprintsEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_TRUE(sha256Fingerprint(nullptr).empty());
}

}  // namespace
}  // namespace rtc::impl
