// The build's pinned catalog signing keys, from the build settings.
#pragma once

#include "catalog/trust_store.h"

namespace karvo {

// Created on first use (thread-safe) and read-only afterwards. Holds one key per pinned kid; a
// rotation adds the next key here beside the current one.
[[nodiscard]] const CatalogTrustStore& catalogKeys();

}  // namespace karvo
