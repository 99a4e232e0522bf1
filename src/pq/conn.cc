// conn.cc: framing of one connection: buffered, bounded message reads,
// asynchronous messages, the saved-message slot and the server parameters.
#include "pq/conn.h"

#include <charconv>
#include <cstring>

#include "pq/error.h"
#include "pq/protocol.h"

namespace pq {
namespace {

// A body larger than this gets its buffer only once this much of it has
// arrived, so that a peer which announces a large message and then sends
// little makes us hold little. The buffer is allocated without being written
// (not a zero-filled string), so the memory in use grows with the bytes that
// arrive, and a body costs one copy of itself at the peak (plus this much),
// not the two or three that growing a buffer by steps costs.
constexpr size_t kBodyProof = 256 << 10;
// A buffer this large is given back after a body a quarter of its size.
constexpr size_t kKeepBodyBuffer = 8 << 20;

// Reads "%d" as a scanf-style integer: an optional sign and digits.
bool scanInt(std::string_view& s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), *out);
  if (ec != std::errc() || p == s.data() + i) return false;
  if (neg) *out = -*out;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return true;
}

// "9.6.24" and "9.6.24 (Debian ...)" give 90624; "13.4" and "14beta1" nothing.
bool parseServerVersion(std::string_view v, int64_t* out) {
  int64_t major, minor, patch;
  if (!scanInt(v, &major) || v.empty() || v[0] != '.') return false;
  v.remove_prefix(1);
  if (!scanInt(v, &minor) || v.empty() || v[0] != '.') return false;
  v.remove_prefix(1);
  if (!scanInt(v, &patch)) return false;
  *out = major * 10000 + minor * 100 + patch;
  return true;
}

}  // namespace

std::string TxnStatusName(uint8_t status) {
  switch (status) {
    case kTxnIdle: return "idle";
    case kTxnInTransaction: return "idle in transaction";
    case kTxnInFailedTransaction: return "in a failed transaction";
    default: RaiseErrorf("unknown transactionStatus %d", status);
  }
}

std::string TxnStatusText(uint8_t status) {
  try {
    return TxnStatusName(status);
  } catch (const Failure& f) {
    return f.error().text();
  }
}

Conn::Conn(NetConnPtr c_in, Values opts_in, std::shared_ptr<Dialer> dialer_in)
    : c(std::move(c_in)), opts(std::move(opts_in)), dialer(std::move(dialer_in)) {
  wbuf_.reserve(kScratchSize);
}

Conn::~Conn() = default;

WriteBuf Conn::StartMessage(char type) {
  // A huge earlier message (a large parameter) does not pin its memory.
  if (wbuf_.capacity() > 1024 * 1024) std::string().swap(wbuf_);
  WriteBuf w(&wbuf_);
  w.Start(type);
  return w;
}

void Conn::Send(WriteBuf& w) {
  std::string_view data = w.Wrap();
  if (auto st = c->Write(data.data(), data.size()); !st) RaiseNetwork(st.error());
}

core::Status Conn::SendStartupPacket(WriteBuf& w) {
  std::string_view data = w.Wrap();
  data.remove_prefix(1);
  return c->Write(data.data(), data.size());
}

void Conn::fillBuffer() {
  auto n = c->Read(rbuf_.data(), rbuf_.size());
  if (!n) RaiseNetwork(n.error());
  rpos_ = 0;
  rend_ = *n;
}

// Requires: header_start only for the first byte of a message header; an end
// of the stream there is the orderly end (the bad-connection error), anywhere
// else a truncated message.
void Conn::readFull(char* dst, size_t n, bool header_start) {
  bool first = header_start;
  while (n > 0) {
    if (rpos_ == rend_) {
      if (n >= rbuf_.size()) {
        // Large bodies bypass the buffer.
        auto got = c->Read(dst, n);
        if (!got) {
          if (!first && got.error().Is(core::ErrEOF())) {
            RaiseNetwork(core::Error("unexpected EOF"));
          }
          RaiseNetwork(got.error());
        }
        dst += *got;
        n -= *got;
        first = false;
        continue;
      }
      auto got = c->Read(rbuf_.data(), rbuf_.size());
      if (!got) {
        if (!first && got.error().Is(core::ErrEOF())) RaiseNetwork(core::Error("unexpected EOF"));
        RaiseNetwork(got.error());
      }
      rpos_ = 0;
      rend_ = *got;
    }
    size_t take = std::min(n, rend_ - rpos_);
    std::memcpy(dst, rbuf_.data() + rpos_, take);
    rpos_ += take;
    dst += take;
    n -= take;
    first = false;
  }
}

char Conn::RecvMessage(ReadBuf* r) {
  if (saved_type_ != 0) {
    char t = saved_type_;
    *r = ReadBuf(saved_body_);
    saved_type_ = 0;
    saved_body_ = {};
    return t;
  }
  char header[5];
  if (rend_ - rpos_ >= sizeof header) {
    // The header has arrived (the usual case within a response): a fixed-size
    // copy, without readFull's loop and a library memcpy per message.
    std::memcpy(header, rbuf_.data() + rpos_, sizeof header);
    rpos_ += sizeof header;
  } else {
    readFull(header, sizeof header, /*header_start=*/true);
  }
  const auto* u = reinterpret_cast<const unsigned char*>(header);
  int64_t len = (int64_t{u[1]} << 24) | (int64_t{u[2]} << 16) | (int64_t{u[3]} << 8) | u[4];
  // The length counts itself. Refuse before allocating: a hostile or broken
  // peer could announce up to 4 GiB.
  if (len < 4 || len - 4 > kMaxMessageBody) {
    bad_ = true;
    RaiseViolation(core::Sprintf("invalid message length %d for message type %q", len, header[0]));
  }
  size_t n = static_cast<size_t>(len - 4);
  if (n <= rend_ - rpos_) {
    // The whole body has already arrived: a view of the read buffer spares a
    // copy per message (a DataRow of a long result, mostly). Like the scratch
    // area, it holds until the next read.
    *r = ReadBuf(std::string_view(rbuf_.data() + rpos_, n));
    rpos_ += n;
    return header[0];
  }
  if (n <= kScratchSize) {
    readFull(scratch_.data(), n, false);
    *r = ReadBuf(std::string_view(scratch_.data(), n));
    return header[0];
  }
  if (big_cap_ > kKeepBodyBuffer && n < big_cap_ / 4) {
    big_.reset();
    big_cap_ = 0;
  }
  if (n <= big_cap_ || n <= kBodyProof) {
    readFull(bodyBuffer(n), n, false);
  } else {
    std::unique_ptr<char[]> proof(new char[kBodyProof]);
    readFull(proof.get(), kBodyProof, false);
    char* body = bodyBuffer(n);
    std::memcpy(body, proof.get(), kBodyProof);
    proof.reset();
    readFull(body + kBodyProof, n - kBodyProof, false);
  }
  *r = ReadBuf(std::string_view(big_.get(), n));
  return header[0];
}

char* Conn::bodyBuffer(size_t n) {
  if (n > big_cap_) {
    big_.reset();  // the old one goes first: never two at once
    big_.reset(new char[n]);
    big_cap_ = n;
  }
  return big_.get();
}

char Conn::Recv(ReadBuf* r) {
  for (;;) {
    char t = RecvMessage(r);
    switch (t) {
      case msg::kErrorResponse: RaiseServer(ParseError(r->Rest()));
      case msg::kNoticeResponse:
      case msg::kNotificationResponse: continue;
      default: return t;
    }
  }
}

char Conn::recv1Slow(ReadBuf* r) {
  for (;;) {
    char t = RecvMessage(r);
    switch (t) {
      case msg::kNoticeResponse:
      case msg::kNotificationResponse: continue;
      case msg::kParameterStatus: ProcessParameterStatus(*r); continue;
      default: return t;
    }
  }
}

void Conn::SaveMessage(char type, std::string_view body) {
  if (saved_type_ != 0) {
    Retire("unexpected saveMessageType %d", saved_type_);
  }
  saved_type_ = type;
  saved_body_ = body;
}

void Conn::ProcessParameterStatus(ReadBuf r) {
  std::string_view name = r.String();
  std::string_view value = r.String();
  r.ExpectEnd("ParameterStatus");
  if (name == "server_version") {
    int64_t v;
    if (parseServerVersion(value, &v)) parameter_status.server_version = v;
  } else if (name == "TimeZone") {
    auto loc = sql::Location::Load(value);
    parameter_status.current_location = loc ? *loc : nullptr;
  }
}

void Conn::ProcessBackendKeyData(ReadBuf r) {
  process_id_ = r.Int32();
  secret_key_ = r.Int32();
  r.ExpectEnd("BackendKeyData");
}

void Conn::ProcessReadyForQuery(ReadBuf r) {
  txn_status_ = r.Byte();
  r.ExpectEnd("ReadyForQuery");
  ready_at_ = std::chrono::steady_clock::now();
}

void Conn::ReadReadyForQuery() {
  ReadBuf r;
  char t = Recv1(&r);
  if (t != msg::kReadyForQuery) {
    Retire("unexpected message %q; expected ReadyForQuery", t);
  }
  ProcessReadyForQuery(r);
}

core::Status Conn::HandleDriverSettings() {
  auto flag = [&](const char* name, bool* out) -> core::Status {
    auto it = opts.find(name);
    if (it == opts.end()) return core::Ok();
    if (it->second == "yes") {
      *out = true;
    } else if (it->second == "no") {
      *out = false;
    } else {
      return core::Errorf("unrecognized value %q for %s", it->second, name);
    }
    return core::Ok();
  };
  if (auto st = flag("disable_prepared_binary_result", &disable_prepared_binary_result_); !st) return st;
  return flag("binary_parameters", &binary_parameters_);
}

core::Status Conn::Close() {
  return Guard([&]() -> core::Status {
    // Terminate goes out from its own bytes: the work area may hold a message
    // that is still being read.
    static const char kTerminate[5] = {msg::kTerminate, 0, 0, 0, 4};
    core::Status w = c->Write(kTerminate, sizeof kTerminate);
    core::Status cl = c->Close();
    if (!w) RaiseNetwork(w.error());
    if (!cl) RaiseNetwork(cl.error());
    return core::Ok();
  });
}

}  // namespace pq
