#pragma once
// Identifiers and digests: version 4 UUIDs and SHA-256.

#include <string>
#include <string_view>

namespace base {

// A fresh version 4 UUID as 36 lower-case characters.
std::string uuid_v4();

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// The first 12 bytes of the SHA-256 as 24 lower-case hex digits.
std::string sha256_hex24(std::string_view bytes);

}  // namespace base
