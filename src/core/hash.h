// hash.h: digests, MACs, hex and Base64 encodings and the cryptographic random
// source, over OpenSSL. The random source reports failure as an error: callers
// never receive predictable bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

Md5Digest Md5(std::string_view data);
Sha256Digest Sha256(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// HMAC-SHA256 under one key for many messages. The one-shot HmacSha256 looks
// the algorithm up and hashes the key's pads on every call, which costs ten
// times the hashing of a short message: a password salted with thousands of
// rounds pays that on every round. Not for use by two threads at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::string_view key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  Sha256Digest Sum(std::string_view data);

 private:
  struct Ctx;  // the keyed OpenSSL context and the key
  std::unique_ptr<Ctx> ctx_;
};

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Accepts upper and lower case; odd length or a non-hex byte is an error.
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet with '=' padding.
std::string Base64Encode(std::string_view bytes);
// Strict: padding required, no white space, no bytes outside the alphabet, and
// the unused bits of the last symbol must be zero.
Result<std::string> Base64Decode(std::string_view text);

// Fills `out` from the system's cryptographic generator.
Status RandomBytes(std::span<uint8_t> out);

// Compares in time that depends only on the lengths, for secrets and proofs.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace core
