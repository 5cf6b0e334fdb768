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
std::string hex_of(const unsigned char* digest, size_t take) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < std::min<size_t>(take, SHA256_DIGEST_LENGTH); ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string hex_digest(std::string_view bytes, size_t take) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest, &ctx) != 1) {
    throw Error("SHA-256 digest failed");
  }
  return hex_of(digest, take);
}
}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex_digest(bytes, 32); }
std::string sha256_hex24(std::string_view bytes) { return hex_digest(bytes, 12); }

Sha256::Sha256() {
  static_assert(sizeof(SHA256_CTX) <= sizeof state_ && alignof(SHA256_CTX) <= 8);
  if (SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)) != 1) throw Error("SHA-256 digest failed");
}

void Sha256::update(std::string_view bytes) {
  if (SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), bytes.data(), bytes.size()) != 1) {
    throw Error("SHA-256 digest failed");
  }
}

std::string Sha256::hex24() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(digest, reinterpret_cast<SHA256_CTX*>(state_)) != 1) {
    throw Error("SHA-256 digest failed");
  }
  return hex_of(digest, 12);
}

}  // namespace base
