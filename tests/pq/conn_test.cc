// conn_test.cc: framing of one connection against the scripted backend:
// asynchronous messages, server parameters, body sizes around the buffers,
// refused lengths, the saved-message slot and Close.
#include "pq/conn.h"

#include <gtest/gtest.h>


#include "pq/error.h"
#include "pq/alloc_track.h"
#include "pq/fakebackend.h"

namespace pq {
namespace {

using pqtest::FakeBackend;
using pqtest::Session;

// The two ends of one scripted conversation: fb plays the server and cn is the client under test.
// Members are destroyed in reverse order of declaration, so cn goes before the backend it talks
// to.
struct Fixture {
  std::unique_ptr<FakeBackend> fb;
  std::unique_ptr<Conn> cn;
};

// Pair hands over an already connected stream, so no start-up exchange takes place and the script
// begins with the first message after it. Scripts that capture by reference use locals declared
// before the fixture, which therefore outlive it.
Fixture start(std::function<void(Session&)> script) {
  auto [fb, stream] = FakeBackend::Pair();
  Fixture f{std::move(fb), std::make_unique<Conn>(std::move(stream), Values{}, nullptr)};
  f.fb->Run(std::move(script));
  return f;
}

// Reads one message the way the operations do: through the recovery rule.
core::Result<std::pair<char, std::string>> recv1(Conn& cn) {
  // Recv1 returns a plain char and has no room for an error in it; Guard is what turns a failure
  // inside the lambda into the returned Result.
  return cn.Guard([&]() -> core::Result<std::pair<char, std::string>> {
    ReadBuf r;
    char t = cn.Recv1(&r);
    // ReadBuf can point into memory the connection owns (its scratch area, for one), so the body
    // is copied out before another read can reuse that memory.
    return std::make_pair(t, std::string(r.Rest()));
  });
}

TEST(ConnTest, NoticesAndNotificationsBetweenMessagesChangeNothing) {
  auto f = start([](Session& s) {
    std::string out;
    out += pqtest::NoticeResponse({{'S', "NOTICE"}, {'M', "hello"}});
    out += pqtest::CommandComplete("SELECT 1");
    out += pqtest::Notification(1, "chan", "payload");
    out += pqtest::NoticeResponse({{'S', "WARNING"}, {'M', "careful"}});
    out += pqtest::DataRow({std::string("x")});
    out += pqtest::Notification(2, "c", "");
    out += pqtest::ReadyForQuery('T');
    // Sending single bytes lets the client's reads end inside a header or a body, so the skipped
    // messages must also be pieced together correctly.
    s.Send(out, /*byte_by_byte=*/true);
  });
  auto a = recv1(*f.cn);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->first, 'C');
  // The explicit 9 counts the eight characters and the terminating NUL; without it the string
  // constructor would stop at the NUL.
  EXPECT_EQ(a->second, std::string("SELECT 1\0", 9));
  auto b = recv1(*f.cn);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->first, 'D');
  // The second notification still stands before the 'Z', so ReadReadyForQuery has to pass over
  // asynchronous messages just as Recv1 does.
  ASSERT_TRUE(f.cn->Guard([&]() -> core::Status {
    f.cn->ReadReadyForQuery();
    return core::Ok();
  }).ok());
  EXPECT_EQ(f.cn->TransactionStatus(), 'T');
  EXPECT_TRUE(f.cn->IsInTransaction());
  EXPECT_FALSE(f.cn->Bad());
  EXPECT_EQ(f.fb->Wait(), "");
}

TEST(ConnTest, ParameterStatusSetsVersionAndZone) {
  struct Case {
    std::string value;
    int64_t want;
  };
  // Three numeric parts become major * 10000 + minor * 100 + patch: 15.20.1 gives 150000 + 2000 +
  // 1 = 152001. Text after the third part is ignored, and a value without three parts leaves 0.
  std::vector<Case> versions = {{"9.6.24", 90624},
                                {"9.6.24 (Debian 9.6.24-1)", 90624},
                                {"13.4", 0},
                                {"14beta1", 0},
                                {"15.20.1", 152001}};
  for (auto& c : versions) {
    auto f = start([&](Session& s) {
      s.Send(pqtest::ParameterStatus("server_version", c.value) + pqtest::ReadyForQuery('I'));
    });
    // The ParameterStatus is absorbed on the way, so the first message handed back is the 'Z'
    // behind it.
    auto m = recv1(*f.cn);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->first, 'Z');
    EXPECT_EQ(f.cn->parameter_status.server_version, c.want) << c.value;
    EXPECT_EQ(f.fb->Wait(), "");
  }

  // A 'Z' after each zone gives recv1 a place to stop, so the three calls below see the effect of
  // one zone change at a time.
  auto f = start([](Session& s) {
    s.Send(pqtest::ParameterStatus("TimeZone", "Europe/Berlin") + pqtest::ReadyForQuery('I') +
           pqtest::ParameterStatus("TimeZone", "Nowhere/Atlantis") + pqtest::ReadyForQuery('I') +
           pqtest::ParameterStatus("TimeZone", "UTC") + pqtest::ReadyForQuery('I'));
  });
  ASSERT_TRUE(recv1(*f.cn).ok());
  ASSERT_NE(f.cn->parameter_status.current_location, nullptr);
  EXPECT_EQ(f.cn->parameter_status.current_location->Name(), "Europe/Berlin");
  ASSERT_TRUE(recv1(*f.cn).ok());
  // An unknown zone clears the location; keeping Berlin would show times in a zone the server has
  // left.
  EXPECT_EQ(f.cn->parameter_status.current_location, nullptr);
  ASSERT_TRUE(recv1(*f.cn).ok());
  ASSERT_NE(f.cn->parameter_status.current_location, nullptr);
  EXPECT_EQ(f.cn->parameter_status.current_location->Name(), "UTC");
  EXPECT_EQ(f.fb->Wait(), "");
}

// Bodies on both sides of the scratch area and of the read buffer arrive
// whole, and only bodies up to 512 bytes live in the scratch area (a body
// that came in one read with its header is read in place instead).
TEST(ConnTest, BodiesAroundBufferSizes) {
  constexpr size_t kBuf = kReadBufferSize;
  // A header takes five bytes, the type and a four-byte length, so a body of kBuf - 5 fills the
  // read buffer exactly together with its header, and kBuf - 6 leaves one byte free.
  std::vector<size_t> sizes = {0,        1,        511,      512,      513,    4090,   4096,
                               kBuf - 6, kBuf - 5, kBuf - 1, kBuf,     kBuf + 1, 70000, 300000};
  auto f = start([&](Session& s) {
    for (size_t n : sizes) {
      std::string body(n, '\0');
      for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
      s.Send(pqtest::Msg('d', body), /*byte_by_byte=*/n < 600);
    }
  });
  for (size_t n : sizes) {
    auto r = f.cn->Guard([&]() -> core::Result<bool> {
      ReadBuf rb;
      char t = f.cn->RecvMessage(&rb);
      EXPECT_EQ(t, 'd');
      EXPECT_EQ(rb.Size(), n);
      bool in_scratch = rb.Rest().data() == f.cn->ScratchData();
      // Only this direction can be asserted: a small body may be in the scratch area or still in
      // the read buffer, but a larger one must never be in the scratch area.
      if (n > kScratchSize) {
        EXPECT_FALSE(in_scratch) << n;
      }
      for (size_t i = 0; i < rb.Size(); ++i) {
        if (rb.Rest()[i] != static_cast<char>('a' + i % 26)) {
          ADD_FAILURE() << "corrupt body of " << n << " at " << i;
          // One report per body is enough; a shifted body would otherwise fail at nearly every
          // byte.
          break;
        }
      }
      return true;
    });
    ASSERT_TRUE(r.ok()) << n << ": " << r.error().text();
  }
  EXPECT_EQ(f.fb->Wait(), "");
}

// Fault guarded: an announced length below 4 or above 1 GiB is refused as a
// protocol violation that retires the connection, before anything is allocated.
TEST(ConnTest, RefusedLengthsMarkBadWithoutAllocating) {
  struct Case {
    const char* name;
    std::string header;
  };
  // The length is big-endian and counts its own four bytes, so 4 is the smallest legal value.
  // 0x80000000 and 0xffffffff turn negative if read as signed 32-bit numbers, and 0x40000005
  // announces a body of 1 GiB + 1. The explicit 5 keeps the NUL bytes in each string.
  std::vector<Case> cases = {
      {"length 3", std::string("D\0\0\0\x03", 5)},
      {"length 0", std::string("D\0\0\0\0", 5)},
      {"2 GiB", std::string("D\x80\0\0\0", 5)},
      {"4 GiB", std::string("D\xff\xff\xff\xff", 5)},
      {"1 GiB + 5", std::string("D\x40\0\0\x05", 5)},
  };
  for (auto& c : cases) {
    auto f = start([&](Session& s) {
      s.Send(c.header + std::string(64, 'x'));
      // The server keeps its end open, so the failure must come from the length itself and not
      // from an end of stream.
      s.WaitClose();
    });
    // The record is shared by the whole process. It is reset once the fixture stands and read
    // right after the receive, before the assertions build strings of their own.
    pqtest::ResetLargestAllocation();
    auto r = recv1(*f.cn);
    size_t largest = pqtest::LargestAllocation();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().text().starts_with("pq: invalid message length")) << r.error().text();
    EXPECT_TRUE(f.cn->Bad()) << c.name;
    EXPECT_LT(largest, size_t{1} << 20) << c.name;
    (void)f.cn->Close();
    // The script sits in WaitClose until the client hangs up, hence the Close before this Wait.
    EXPECT_EQ(f.fb->Wait(), "") << c.name;
  }
}

// A peer that announces a large (allowed) body and sends little makes the
// client hold memory in proportion to what arrived, not to the announcement.
TEST(ConnTest, LargeAnnouncementGrowsWithTheData) {
  auto f = start([](Session& s) {
    // 0x3fffffff is 2^30 - 1, just inside the limit, so the length is accepted and the stream then
    // ends after 1000 bytes of body.
    s.Send(std::string("D\x3f\xff\xff\xff", 5) + std::string(1000, 'x'));
    s.Close();
  });
  pqtest::ResetLargestAllocation();
  auto r = recv1(*f.cn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unexpected EOF");
  EXPECT_TRUE(f.cn->Bad());
  EXPECT_LT(pqtest::LargestAllocation(), size_t{1} << 20);
  EXPECT_EQ(f.fb->Wait(), "");
}

TEST(ConnTest, EndOfStreamIsBadConnection) {
  auto f = start([](Session& s) { s.Close(); });
  auto r = recv1(*f.cn);
  ASSERT_FALSE(r.ok());
  // An end before the first byte of a message is reported as ErrBadConn, unlike the "unexpected
  // EOF" of a stream that ends inside a body.
  EXPECT_TRUE(r.error().Is(sql::ErrBadConn()));
  EXPECT_TRUE(f.cn->Bad());
  EXPECT_EQ(f.fb->Wait(), "");
}

TEST(ConnTest, SavedMessageComesBackOnceAndASecondSaveIsBad) {
  auto f = start([](Session& s) { s.Send(pqtest::ReadyForQuery('I')); });
  auto r = f.cn->Guard([&]() -> core::Status {
    // The saved message is returned ahead of the stream and empties the slot, so the next receive
    // reaches the 'Z' the server sent.
    f.cn->SaveMessage('C', "SELECT 1");
    ReadBuf rb;
    EXPECT_EQ(f.cn->RecvMessage(&rb), 'C');
    EXPECT_EQ(rb.Rest(), "SELECT 1");
    EXPECT_EQ(f.cn->RecvMessage(&rb), 'Z');
    f.cn->SaveMessage('D', "x");
    // The slot holds one message. This save finds it occupied and fails through Guard, so the Ok
    // below is not the result; 68 is the character code of 'D'.
    f.cn->SaveMessage('D', "y");
    return core::Ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pq: unexpected saveMessageType 68");
  EXPECT_TRUE(f.cn->Bad());
  EXPECT_EQ(f.fb->Wait(), "");
}

TEST(ConnTest, ReadyForQueryExpected) {
  auto f = start([](Session& s) { s.Send(pqtest::CommandComplete("SELECT 1")); });
  auto r = f.cn->Guard([&]() -> core::Status {
    f.cn->ReadReadyForQuery();
    return core::Ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pq: unexpected message 'C'; expected ReadyForQuery");
  EXPECT_TRUE(f.cn->Bad());
  EXPECT_EQ(f.fb->Wait(), "");
}

// The pool asks IsValid as a connection comes back: one whose server still
// reports a transaction block after a plain statement is not kept.
TEST(ConnTest, ConnectionInATransactionBlockIsNotKeptByThePool) {
  for (char status : {'I', 'T', 'E', 'X'}) {
    auto f = start([status](Session& s) {
      s.Expect('Q');
      s.Send(pqtest::CommandComplete("SELECT 1") + pqtest::ReadyForQuery(status));
    });
    auto r = f.cn->Exec(core::Context::Background(), "select 1", {});
    ASSERT_TRUE(r.ok()) << status;
    EXPECT_FALSE(f.cn->Bad()) << status;
    // Refusal by IsValid is separate from Bad: the connection still works, but 'T' and 'E' keep it
    // out of the pool. An unknown status such as 'X' does not.
    EXPECT_EQ(f.cn->IsValid(), status != 'T' && status != 'E') << status;
    EXPECT_EQ(f.fb->Wait(), "") << status;
  }
}

TEST(ConnTest, UnknownTransactionStatusIsStoredAndNamedByItsFailure) {
  auto f = start([](Session& s) { s.Send(pqtest::ReadyForQuery('X')); });
  auto m = recv1(*f.cn);
  ASSERT_TRUE(m.ok());
  // The body that recv1 copied, a single status byte, is processed by hand here; the unknown value
  // is stored as it came.
  f.cn->ProcessReadyForQuery(ReadBuf(m->second));
  EXPECT_EQ(f.cn->TransactionStatus(), 'X');
  EXPECT_FALSE(f.cn->IsInTransaction());
  EXPECT_EQ(TxnStatusText('X'), "pq: unknown transactionStatus 88");
  EXPECT_EQ(TxnStatusText('E'), "in a failed transaction");
  EXPECT_EQ(f.fb->Wait(), "");
}

TEST(ConnTest, CloseOfABadConnectionStillTerminates) {
  auto f = start([](Session& s) {
    auto m = s.Expect('X');
    EXPECT_TRUE(m.body.empty());
    s.WaitClose();
  });
  // The stream itself is healthy, so Close can still send its Terminate message ('X' with an empty
  // body) and report success.
  f.cn->MarkBad();
  EXPECT_TRUE(f.cn->Close().ok());
  EXPECT_EQ(f.fb->Wait(), "");
}

TEST(ConnTest, CloseReportsAFailedWriteAndClosesAllTheSame) {
  auto f = start([](Session& s) { s.Close(); });
  // Waiting first makes sure the peer has closed its end; otherwise the write in Close might still
  // succeed.
  EXPECT_EQ(f.fb->Wait(), "");
  core::Status st = f.cn->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("Broken pipe"), std::string::npos) << st.error().text();
  EXPECT_TRUE(f.cn->Bad());
  // A negative descriptor shows the socket was given up although the write failed.
  EXPECT_LT(f.cn->c->Fd(), 0);
}

TEST(ConnTest, DriverFlags) {
  struct Case {
    Values opts;
    bool ok, binary, no_prepared_binary;
    std::string err;
  };
  std::vector<Case> cases = {
      {{}, true, false, false, ""},
      {{{"binary_parameters", "yes"}}, true, true, false, ""},
      {{{"disable_prepared_binary_result", "yes"}, {"binary_parameters", "no"}}, true, false, true, ""},
      {{{"binary_parameters", "true"}}, false, false, false, "unrecognized value \"true\" for binary_parameters"},
  };
  for (auto& c : cases) {
    // There is no stream at all: HandleDriverSettings works from the options alone.
    Conn cn(nullptr, c.opts, nullptr);
    auto st = cn.HandleDriverSettings();
    EXPECT_EQ(st.ok(), c.ok);
    if (!st.ok()) {
      EXPECT_EQ(st.error().text(), c.err);
    }
    // Checked after a refusal too: a value that is not understood must leave both flags off.
    EXPECT_EQ(cn.BinaryParameters(), c.binary);
    EXPECT_EQ(cn.DisablePreparedBinaryResult(), c.no_prepared_binary);
  }
}

}  // namespace
}  // namespace pq
