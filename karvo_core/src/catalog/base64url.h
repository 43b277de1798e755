// Canonical unpadded base64url (RFC 4648 §5) for the segments of a compact JWS and the
// coordinates of a pinned key. Decoding refuses every spelling but the one canonical one.
#pragma once

#include <string>
#include <string_view>

namespace karvo::detail {

// Throws CatalogRefused (kind encoding) with "segment is not raw base64url", "segment does not
// decode" or "segment does not re-encode to itself".
[[nodiscard]] std::string decodeSegment(std::string_view segment);

// Unpadded base64url of the bytes.
[[nodiscard]] std::string encodeBase64Url(std::string_view bytes);

}  // namespace karvo::detail
