#pragma once

#include <string>

namespace rtc::test {

// A self-signed certificate made at test time, with its key, both as PEM.
struct TestCertificate
{
    std::string certificatePem;
    std::string privateKeyPem;

    // `altNames` is a subjectAltName value such as "DNS:localhost,IP:127.0.0.1".
    static TestCertificate generate(const std::string& altNames);
};

}  // namespace rtc::test
