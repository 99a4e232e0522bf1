// message_test.cc: the bounds-checked body reader and the message writer.
#include "pq/message.h"

#include <gtest/gtest.h>

#include "pq/error.h"

namespace pq {
namespace {

TEST(ReadBufTest, ReadsBigEndianFields) {
  // The length 19 is explicit because the body holds zero bytes, where a plain C string would end.
  // The literal is split before abc so those letters are not taken as further digits of the hex
  // escape.
  std::string body("\x01\xff\xfe\xff\xff\xff\xfe\x80\x00\x00\x00" "abc\0rest", 19);
  ReadBuf r(body);
  EXPECT_EQ(r.Byte(), 1);
  // Int16 is unsigned, so ff fe gives 65534, while Int32 is signed, so ff ff ff fe gives -2.
  EXPECT_EQ(r.Int16(), 65534);
  EXPECT_EQ(r.Int32(), -2);
  EXPECT_EQ(r.Oid(), 0x80000000u);
  EXPECT_EQ(r.String(), "abc");
  // Reading resumes at rest, so String must have consumed the zero byte as well as abc.
  EXPECT_EQ(r.Next(4), "rest");
  EXPECT_TRUE(r.AtEnd());
}

// Fault guarded: every read past the end of a body is a protocol violation,
// never an out-of-range read.
TEST(ReadBufTest, ShortBodiesAreViolations) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(ReadBuf&)> read;
  };
  std::vector<Case> cases = {
      {"byte of empty", "", [](ReadBuf& r) { r.Byte(); }},
      {"int16 of 1", "\x01", [](ReadBuf& r) { r.Int16(); }},
      {"int32 of 3", "abc", [](ReadBuf& r) { r.Int32(); }},
      {"oid of 2", "ab", [](ReadBuf& r) { r.Oid(); }},
      {"next past end", "abc", [](ReadBuf& r) { r.Next(4); }},
      {"next negative", "abc", [](ReadBuf& r) { r.Next(-1); }},
      {"string without terminator", "abc", [](ReadBuf& r) { r.String(); }},
      {"string of empty", "", [](ReadBuf& r) { r.String(); }},
  };
  for (auto& c : cases) {
    ReadBuf r(c.body);
    try {
      c.read(r);
      ADD_FAILURE() << c.name;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), Failure::Kind::kViolation) << c.name;
      EXPECT_TRUE(f.error().text().starts_with("pq: invalid message format")) << c.name;
    }
  }
  ReadBuf r(std::string_view("abc", 3));
  try {
    r.String();
  } catch (const Failure& f) {
    EXPECT_EQ(f.error().text(), "pq: invalid message format; expected string terminator");
  }
}

TEST(WriteBufTest, FramesSequencesOfMessages) {
  std::string buf;
  WriteBuf w(&buf);
  w.Start('P');
  w.String("");
  w.String("select 1");
  w.Int16(0);
  w.Next('S');
  std::string_view out = w.Wrap();
  // The first length is 16: 4 for itself, 1 for the empty string's terminator, 9 for the
  // terminated query and 2 for the Int16. S has no body, hence 4.
  EXPECT_EQ(out, std::string("P\0\0\0\x10\0select 1\0\0\0S\0\0\0\x04", 22));
}

TEST(WriteBufTest, UntypedPacketLengthCountsItself) {
  std::string buf;
  WriteBuf w(&buf);
  w.Start(0);
  w.Int32(80877103);
  std::string_view out = w.Wrap();
  // Skipping the leading byte leaves a length of 8: 4 for itself and 4 for the integer.
  EXPECT_EQ(out.substr(1), std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8));
}

}  // namespace
}  // namespace pq
