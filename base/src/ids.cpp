#include "base/src/ids.hpp"

// The digest's own functions, not the EVP interface: statically linked, EVP brings OpenSSL's
// provider tables and their 30-odd pages of start-up relocations into every start of every
// process, for the one hash Tolva uses. OpenSSL 3 marks them deprecated but keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <uuid/uuid.h>

#include "base/src/error.hpp"

namespace base {

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

namespace {
std::string hex_digest(std::string_view bytes, size_t take) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest, &ctx) != 1) {
    throw Error("SHA-256 digest failed");
  }
  constexpr size_t len = SHA256_DIGEST_LENGTH;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < std::min<size_t>(take, len); ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}
}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex_digest(bytes, 32); }
std::string sha256_hex24(std::string_view bytes) { return hex_digest(bytes, 12); }

}  // namespace base
