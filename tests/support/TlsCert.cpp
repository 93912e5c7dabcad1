#include "support/TlsCert.h"

#include <stdexcept>

#include "support/ChildProcess.h"

namespace lumbrane::test {

TlsCert makeSelfSignedCert(const std::filesystem::path& dir)
{
    TlsCert cert{dir / "key.pem", dir / "cert.pem"};
    const int code = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                 "/CN=127.0.0.1", "-addext",
                                 "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                                 cert.keyFile.string(), "-out", cert.certFile.string()},
                                std::chrono::seconds(20));
    if (code != 0)
        throw std::runtime_error("openssl req failed with exit code " + std::to_string(code));
    return cert;
}

}  // namespace lumbrane::test
