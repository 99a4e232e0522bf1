// hash.cc: OpenSSL-backed digests, encodings and randomness.
#include "core/hash.h"

// MD5 goes through OpenSSL's low-level MD5 functions, which OpenSSL 3 marks
// deprecated in favour of EVP: see Md5 below for why. Debian's OpenSSL keeps
// them; a build without the deprecated API fails here, at compile time, not at
// run time.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <bit>
#include <cstring>

#include "core/ascii.h"

namespace core {
namespace {

// Looking the algorithm up by name on each call (what EVP_sha256() leads to in
// OpenSSL 3) and making a fresh context cost several times the hashing of a
// short text. The algorithms are fetched once; each thread keeps one context.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md;  // kept for the life of the process
}

struct CtxHolder {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~CtxHolder() { EVP_MD_CTX_free(ctx); }
};

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  thread_local CtxHolder holder;
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (md == nullptr || holder.ctx == nullptr ||
      EVP_DigestInit_ex(holder.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(holder.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(holder.ctx, out.data(), &len) != 1) {
    // Only a broken OpenSSL installation fails here; fall back to the one-shot form.
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  }
  return out;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Query ids hash every digested statement. Even with the algorithm fetched
// once and a kept context, each EVP init/update/final round (provider
// dispatch, a context allocated, cleansed and freed per init) costs about 570
// instructions more than the low-level calls, as much as hashing another 64
// bytes; those keep their state on the stack and run the same assembly
// compression: about 10% less time per id on statement digests. They are
// reentrant, so threads need nothing of their own.
//
// The padding is done here rather than by MD5_Final: the whole blocks are
// hashed straight from the text, the rest and the padding from one block (two
// when the length no longer fits) on the stack, and the state is read out
// directly. MD5() and MD5_Final also clear their context and block buffer,
// which a hash of public text does not need.
Md5Digest Md5(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  MD5_CTX c;
  MD5_Init(&c);
  const size_t whole = n & ~static_cast<size_t>(MD5_CBLOCK - 1);
  if (whole > 0) MD5_Update(&c, p, whole);
  unsigned char tail[2 * MD5_CBLOCK];
  const size_t rest = n - whole;
  const size_t tail_len = rest < MD5_CBLOCK - 8 ? MD5_CBLOCK : 2 * MD5_CBLOCK;
  if (rest > 0) std::memcpy(tail, p + whole, rest);
  tail[rest] = 0x80;
  std::memset(tail + rest + 1, 0, tail_len - 8 - (rest + 1));
  // The length in bits, little-endian, ends the last block.
  uint64_t bits = static_cast<uint64_t>(n) * 8;
  if constexpr (std::endian::native != std::endian::little) bits = __builtin_bswap64(bits);
  std::memcpy(tail + tail_len - 8, &bits, sizeof bits);
  MD5_Transform(&c, tail);
  if (tail_len > MD5_CBLOCK) MD5_Transform(&c, tail + MD5_CBLOCK);
  // The state words, little-endian.
  MD5_LONG state[4] = {c.A, c.B, c.C, c.D};
  if constexpr (std::endian::native != std::endian::little) {
    for (MD5_LONG& v : state) v = __builtin_bswap32(v);
  }
  Md5Digest out;
  std::memcpy(out.data(), state, sizeof state);
  return out;
}
Sha256Digest Sha256(std::string_view data) {
  static const EVP_MD* md = fetched("SHA256");
  return digest<32>(md ? md : EVP_sha256(), data);
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

struct HmacSha256Key::Ctx {
  EVP_MAC_CTX* mac = nullptr;  // none when OpenSSL could not make one
  std::string key;             // for the one-shot form when the context fails
};

HmacSha256Key::HmacSha256Key(std::string_view key) : ctx_(new Ctx) {
  ctx_->key.assign(key);
  // Fetched once for the process, like the digests above.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac != nullptr) ctx_->mac = EVP_MAC_CTX_new(mac);
  if (ctx_->mac != nullptr) {
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_->mac, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     params) != 1) {
      EVP_MAC_CTX_free(ctx_->mac);
      ctx_->mac = nullptr;
    }
  }
}

HmacSha256Key::~HmacSha256Key() {
  if (ctx_->mac != nullptr) EVP_MAC_CTX_free(ctx_->mac);
  OPENSSL_cleanse(ctx_->key.data(), ctx_->key.size());
}

Sha256Digest HmacSha256Key::Sum(std::string_view data) {
  if (ctx_->mac == nullptr) return HmacSha256(ctx_->key, data);
  Sha256Digest out{};
  size_t len = 0;
  // A null key starts a new message under the key given at construction,
  // from the pads' hashes kept since then.
  if (EVP_MAC_init(ctx_->mac, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx_->mac, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx_->mac, out.data(), &len, out.size()) != 1) {
    return HmacSha256(ctx_->key, data);
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(text[2 * i]), lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("encoding/hex: invalid byte");
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kB64[v >> 18 & 63]; out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];  out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kB64[v >> 18 & 63]; out += kB64[v >> 12 & 63]; out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kB64[v >> 18 & 63]; out += kB64[v >> 12 & 63]; out += kB64[v >> 6 & 63]; out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Error("illegal base64 data at input byte " + std::to_string(i + k));
      v[k] = b64Value(c);
      if (v[k] < 0) return Error("illegal base64 data at input byte " + std::to_string(i + k));
    }
    uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      return Error("illegal base64 data at input byte " + std::to_string(i + 3 - pad));
    }
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  // RAND_bytes can fail transiently while the generator reseeds; a few tries
  // cost nothing, and a persistent failure must reach the caller.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return Ok();
  }
  std::memset(out.data(), 0, out.size());
  return Error("crypto/rand: random source failed");
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace core
