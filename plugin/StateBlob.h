#pragma once

#include <cstddef>

namespace lumbrane {

// Whether bytes handed to the plug-in as its saved state can be read as a value tree without
// harm. The framework's reader trusts every count it finds: a corrupt or hostile state could
// make it loop for billions of properties, allocate gigabytes for children or binary values,
// or recurse without end. This walks the bytes the way that reader does, with every count
// checked against the bytes actually there, and refuses any value whose size disagrees with
// what the reader takes for its type, since the two walks would then part.
bool isReadableStateBlob(const void* data, std::size_t size);

}  // namespace lumbrane
