#pragma once
// Digests and encodings of byte strings.
#include <string>
#include <string_view>

namespace app::digest {

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(std::string_view bytes);

}  // namespace app::digest
