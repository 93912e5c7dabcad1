#pragma once

#include <filesystem>

namespace lumbrane::test {

struct TlsCert
{
    std::filesystem::path keyFile;
    std::filesystem::path certFile;
};

// A self-signed certificate for 127.0.0.1 (and "localhost"), made with the openssl command in
// `dir`. Throws std::runtime_error when openssl fails.
TlsCert makeSelfSignedCert(const std::filesystem::path& dir);

}  // namespace lumbrane::test
