#include <cstdint>
#include <cstdlib>
#include <string>

#include "room/FileNames.h"
#include "room/FileTransfer.h"

using namespace lumbrane;

// The input is a received file "name": the cleaned name is one usable component of the
// download folder, whatever arrived.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string received(reinterpret_cast<const char*>(data), size);
    const std::string name = portableFileName(FileTransfer::safeFileName(received));
    if (name.empty() || name == "." || name == ".." || name.size() > maxFileNameBytes)
        std::abort();
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            std::abort();
    if (validUtf8(name) != name)
        std::abort();
    // Cleaning is settled: a clean name stays as it is.
    if (portableFileName(FileTransfer::safeFileName(name)) != name)
        std::abort();
    const auto [stem, extension] = splitExtension(name);
    if (stem + extension != name)
        std::abort();
    return 0;
}
