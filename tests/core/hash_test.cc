// Digests, encodings and the random source against published vectors.
#include "core/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace core {
namespace {

TEST(Hash, Md5Vectors) {
  // RFC 1321 test suite.
  struct { const char* in; const char* hex; } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      // 62 bytes: the length no longer fits the last block, so padding takes two.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      // 80 bytes: one whole block, then the rest.
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& c : cases) EXPECT_EQ(HexEncode(Md5Digest(Md5(c.in))), c.hex) << c.in;
}

// Md5 takes the one-shot path rather than EVP (query ids depend on it byte for
// byte): the two must agree at every length around the block and padding
// boundaries, and on every byte value.
TEST(Hash, Md5AgreesWithEvpAtEveryLength) {
  std::string text;
  for (size_t n = 0; n <= 300; ++n) {
    Md5Digest want{};
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), want.data(), &len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(HexEncode(Md5(text)), HexEncode(want)) << "length " << n;
    text += static_cast<char>((n * 151 + 7) & 0xff);
  }
}

TEST(Hash, Sha256AndHmac) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A key used for many messages gives what the one-shot form gives for each,
// however the messages follow one another: each Sum starts afresh under the
// key (a context that carried the last message over, or lost the key, would
// be caught by the second and third rounds).
TEST(Hash, KeyedHmacAgreesWithOneShot) {
  const std::string long_key(131, '\xaa');  // RFC 4231 test 6: a key longer than a block
  struct {
    std::string key;
    std::string want_first;  // the RFC's value where there is one
  } cases[] = {
      {"Jefe", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {long_key, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", ""},
      {std::string(64, 'k'), ""},
  };
  const std::string first[] = {"what do ya want for nothing?",
                               "Test Using Larger Than Block-Size Key - Hash Key First"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    HmacSha256Key key(c.key);
    const std::string msg1 = i < 2 ? first[i] : "message one";
    if (!c.want_first.empty()) {
      EXPECT_EQ(HexEncode(key.Sum(msg1)), c.want_first) << i;
    }
    for (int round = 0; round < 3; ++round) {
      for (std::string_view m : {std::string_view(msg1), std::string_view(""), std::string_view(long_key)}) {
        auto a = key.Sum(m);
        auto b = HmacSha256(c.key, m);
        EXPECT_EQ(HexEncode(std::span<const uint8_t>(a)), HexEncode(std::span<const uint8_t>(b)))
            << "case " << i << " round " << round << " message of " << m.size();
      }
    }
  }
}

TEST(Hash, Base64RoundTripAndStrictness) {
  struct { const char* raw; const char* b64; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.b64);
    auto d = Base64Decode(c.b64);
    ASSERT_TRUE(d) << c.b64;
    EXPECT_EQ(*d, c.raw);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm 9v", "Zm=v", "Zg==Zg==", "!!!!"}) {
    EXPECT_FALSE(Base64Decode(bad)) << "must refuse " << bad;
  }
}

TEST(Hash, Hex) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*HexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Hash, RandomBytesDiffer) {
  std::array<uint8_t, 16> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
}

TEST(Hash, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace core
