#pragma once

#include <cstddef>

namespace lumbrane {

// Whether bytes handed to the plug-in as its saved state can be read as a value tree without
// harm. The framework's reader trusts every count it finds: a corrupt or hostile state could
// make it loop for billions of properties, allocate gigabytes for children or binary values,
// or recurse without end. This walks the same layout with every count checked against the
// bytes actually there.
bool isReadableStateBlob(const void* data, std::size_t size);

}  // namespace lumbrane
