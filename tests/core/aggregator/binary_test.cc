// binary_test.cc: frames, their capacity, and names the one-byte length
// cannot describe.
#include "core/aggregator/binary.h"

#include <gtest/gtest.h>

#include <vector>

#include "testlib/aggrsink/decode.h"

namespace core::aggregator {
namespace {

using core::telemetry::Observation;

std::vector<Observation> obsNamed(size_t n, size_t name_len) {
  std::vector<Observation> v;
  for (size_t i = 0; i < n; ++i) {
    Observation o;
    o.Host = 7;
    o.Timestamp = core::ts::Ts(1'700'000'000);
    o.Name = std::string(name_len, static_cast<char>('a' + i % 26));
    o.Value = static_cast<double>(i);
    o.Type = 'g';
    v.push_back(o);
  }
  return v;
}

TEST(Binary, FrameLayout) {
  std::vector<Observation> obs(3);
  for (auto& o : obs) {
    o.Host = 0x0102030405060708;
    o.Timestamp = core::ts::Ts(0x0A0B0C0D);
    o.Name = "a.b";
    o.Value = 1.0;
    o.Type = 'c';
  }
  std::string buf;
  ASSERT_EQ(EncodeObservationsBinbuf(obs, buf, kPacketFrameCapacity), 3u);
  ASSERT_EQ(buf.size(), 55u);
  const std::string head("\x00\x37\x00\x03\x01\x02\x03\x04\x05\x06\x07\x08\x0a\x0b\x0c\x0d", 16);
  EXPECT_EQ(buf.substr(0, 16), head);
  EXPECT_EQ(buf.substr(16, 13), std::string("\x3f\xf0\x00\x00\x00\x00\x00\x00" "c\x03" "a.b", 13));
  auto back = testlib::aggrsink::DecodeBinary(buf);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[2].name, "a.b");
  EXPECT_EQ((*back)[2].value, 1.0);
  EXPECT_EQ((*back)[2].second, 0x0A0B0C0Du);
}

TEST(Binary, Capacity) {
  struct Case {
    const char* name;
    size_t count, name_len, capacity, want;
  } cases[] = {
      {"30-byte names: 12 per datagram frame", 20, 30, kPacketFrameCapacity, 12},
      {"255-byte names: one per datagram frame", 3, 255, kPacketFrameCapacity, 1},
      {"a 482-byte name is never encoded", 1, 482, kStreamFrameCapacity, 0},
      {"stream frames hold more", 400, 30, kStreamFrameCapacity, 192},
  };
  for (const auto& c : cases) {
    std::string buf = "untouched";
    size_t n = EncodeObservationsBinbuf(obsNamed(c.count, c.name_len), buf, c.capacity);
    EXPECT_EQ(n, c.want) << c.name;
    if (n == 0) {
      EXPECT_EQ(buf, "untouched") << c.name;
    } else {
      EXPECT_LE(buf.size(), c.capacity) << c.name;
      EXPECT_EQ(buf.size(), 16 + n * (10 + c.name_len)) << c.name;
    }
  }
  // 16 + 10 + 255 = 281; a second point with a 217-byte name fills the
  // frame to exactly 508 bytes, one of 218 bytes does not fit.
  auto mixed = obsNamed(2, 255);
  mixed[1].Name = std::string(217, 'x');
  std::string buf;
  EXPECT_EQ(EncodeObservationsBinbuf(mixed, buf, kPacketFrameCapacity), 2u);
  EXPECT_EQ(buf.size(), 508u);
  mixed[1].Name = std::string(218, 'x');
  EXPECT_EQ(EncodeObservationsBinbuf(mixed, buf, kPacketFrameCapacity), 1u);
}

// Guards a length byte that disagrees with the name after it: names of 256
// to 482 bytes would fit a datagram but cannot be described.
TEST(Binary, LongNamesNeverEncoded) {
  for (size_t len : {256u, 300u, 482u, 483u, 7709u}) {
    std::string buf;
    EXPECT_EQ(EncodeObservationsBinbuf(obsNamed(1, len), buf, kStreamFrameCapacity), 0u) << len;
  }
  // In the middle of a list it ends the frame before it.
  auto obs = obsNamed(3, 10);
  obs[1].Name = std::string(300, 'x');
  std::string buf;
  EXPECT_EQ(EncodeObservationsBinbuf(obs, buf, kPacketFrameCapacity), 1u);
}

}  // namespace
}  // namespace core::aggregator

namespace core::aggregator {
namespace {

// Every single corrupted byte of a real frame and of real text lines gives
// metrics or an error in the strict readers, never a crash: they stand for
// the aggregator, which reads whatever arrives on its port.
TEST(Binary, CorruptBytesInTheReaders) {
  auto obs = obsNamed(5, 20);
  std::string frame;
  ASSERT_EQ(EncodeObservationsBinbuf(obs, frame, kPacketFrameCapacity), 5u);
  std::string text = "42 pgsql.a 1.5 g\npgsql.b 0.1us t\n";
  for (const std::string* src : {&frame, &text}) {
    for (size_t i = 0; i < src->size(); ++i) {
      for (char c : {'\0', '\x01', '\xff', ' ', '\n', '.', 'x'}) {
        std::string t = *src;
        t[i] = c;
        (void)testlib::aggrsink::DecodeBinary(t);
        (void)testlib::aggrsink::DecodeText(t);
      }
    }
    for (size_t n = 0; n < src->size(); ++n) {
      EXPECT_FALSE(testlib::aggrsink::DecodeBinary(src->substr(0, n)));
    }
  }
}

}  // namespace
}  // namespace core::aggregator
