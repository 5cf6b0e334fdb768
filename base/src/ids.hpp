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

// SHA-256 over bytes given piece by piece, for more bytes than are worth holding at once.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The first 12 bytes of the digest as 24 lower-case hex digits, as sha256_hex24.
  std::string hex24();

 private:
  alignas(8) unsigned char state_[112];  // the digest's own context, kept opaque here
};

}  // namespace base
