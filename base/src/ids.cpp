#include "base/src/ids.hpp"

#include <openssl/evp.h>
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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 digest failed");
  }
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
