// body_test.cc: the gzip coding of bodies and the stream kinds.
#include "api-client/body.h"

#include <gtest/gtest.h>

namespace api_client {
namespace {

// Checks gzip coding and stream set-up without a network: text goes through a Stream into
// GzipStream, and UnGzipPayload must give the same text back. Damaged input and bad levels must
// come back as error results. The source here fails on each read and counts its closes, so it
// serves both the read-error and the close-once tests.
class FailingSource : public Source {
 public:
  core::Result<size_t> Read(char*, size_t) override { return core::Error("disk on fire"); }
  void Close() override { ++closed; }
  int closed = 0;
};

TEST(BodyTest, GzipRoundTripAtEveryLevel) {
  std::string text(100000, 'a');
  // Steps of 7 share no factor with 26, so every letter turns up among the runs of 'a' (index 0
  // gives 'a', 7 'h', 14 'o').
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  for (int level = -2; level <= 9; ++level) {
    Stream s = StreamJsonText(text);
    auto gz = GzipStream(s, level);
    ASSERT_TRUE(gz.ok()) << level;
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(static_cast<uint8_t>((*gz)[0]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<uint8_t>((*gz)[1]), 0x8b);
    auto back = UnGzipPayload(*gz);
    ASSERT_TRUE(back.ok()) << level;
    EXPECT_EQ(*back, text);
  }
}

TEST(BodyTest, GzipFailures) {
  Stream s = StreamJsonText("{}");
  EXPECT_EQ(GzipStream(s, 10).error().text(), "gzip: invalid compression level: 10");
  EXPECT_EQ(GzipStream(s, -3).error().text(), "gzip: invalid compression level: -3");
  auto src = std::make_unique<FailingSource>();
  Stream bad = StreamPlainText(std::move(src));
  // Level -1 is valid, so the error can only come from the source, and its text must arrive
  // unchanged.
  EXPECT_EQ(GzipStream(bad, -1).error().text(), "disk on fire");
}

// Corrupted or truncated input, and a bomb that expands past the limit.
TEST(BodyTest, UnGzipRejectsCorruptInput) {
  Stream s = StreamJsonText("{\"a\":1}");
  std::string gz = *GzipStream(s, -1);
  EXPECT_FALSE(UnGzipPayload("").ok());
  EXPECT_FALSE(UnGzipPayload("plain text").ok());
  EXPECT_FALSE(UnGzipPayload(gz.substr(0, gz.size() - 4)).ok());
  std::string flipped = gz;
  // The trailer is four CRC bytes, then four length bytes; size - 6 is the third CRC byte.
  flipped[flipped.size() - 6] ^= 0x01;  // CRC-32 no longer matches
  EXPECT_FALSE(UnGzipPayload(flipped).ok());
  Stream big = StreamJsonText(std::string(1 << 20, '0'));
  std::string bomb = *GzipStream(big, 9);
  EXPECT_LT(bomb.size(), 4096u);
  EXPECT_FALSE(UnGzipPayload(bomb, 1 << 16).ok());
  // The limit is inclusive: output of exactly 1 << 20 bytes still passes.
  EXPECT_TRUE(UnGzipPayload(bomb, 1 << 20).ok());
}

TEST(BodyTest, StreamKinds) {
  Stream j = StreamJsonText("{}");
  EXPECT_EQ(j.content_type, "application/json");
  EXPECT_EQ(j.content_encoding, "");
  EXPECT_TRUE(j.gzip_it);
  Stream t = StreamPlainText(NewStringSource("x"));
  EXPECT_EQ(t.content_type, "text/plain");
  EXPECT_TRUE(t.gzip_it);
  Stream b = StreamBinary(NewStringSource("x"));
  EXPECT_EQ(b.content_type, "application/octet-stream");
  EXPECT_FALSE(b.gzip_it);
  Stream g = StreamGzippedJson("..");
  EXPECT_EQ(g.content_type, "application/json");
  EXPECT_EQ(g.content_encoding, "gzip");
  EXPECT_FALSE(g.gzip_it);
  // JSON has no NaN, so encoding fails before a stream exists.
  auto nan = StreamJson(std::vector<double>{std::nan("")});
  EXPECT_FALSE(nan.ok());
}

TEST(BodyTest, ReadOnceCloserClosesOnce) {
  FailingSource src;
  ReadOnceCloser once(&src);
  once.Close();
  once.Close();
  EXPECT_EQ(src.closed, 1);
}

}  // namespace
}  // namespace api_client
