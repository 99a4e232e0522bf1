// scram.cc: SCRAM-SHA-256 client steps and their checks of the server's messages.
#include "pq/scram/scram.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include "core/format.h"
#include "core/hash.h"
#include "core/split.h"

namespace pq::scram {
namespace {

// Runs the client's three steps of a SCRAM login and checks the server's answers. Step dispatches
// on a counter: the first step sends the user and nonce, the second salts the password and sends a
// proof, the third checks the server's signature. The steps share auth_msg_, the transcript both
// HMAC signatures cover, so each piece must be appended in order and before the proof is computed.
// The salted password from the second step is kept for the third. An error ends the conversation
// for good.
std::string sha256(std::string_view data) {
  auto d = core::Sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  auto d = core::HmacSha256(key, data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The shared pointer keeps the prepared key alive after this call returns, and copies of the
// returned function share it.
std::function<std::string(std::string_view)> keyedHmacSha256(std::string_view key) {
  auto k = std::make_shared<core::HmacSha256Key>(key);
  return [k](std::string_view data) {
    auto d = k->Sum(data);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  };
}

// How many fields a separated list has. Counted before splitting: a hostile
// server's message may be a gigabyte of separators, and a view per field
// would cost sixteen times that.
size_t fieldCount(std::string_view s, char sep) {
  return 1 + static_cast<size_t>(std::count(s.begin(), s.end(), sep));
}

// A decimal integer with an optional sign.
bool parseInt(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  // The sign is taken here because from_chars into an unsigned type accepts none, so "+-5" fails
  // at the second sign.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // The limits differ by one: a negative value may reach 2^63 in magnitude, a positive one 2^63 -
  // 1.
  if (v > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

void xorInto(std::string& dst, std::string_view src) {
  // Stops at the shorter string, so dst keeps its length.
  for (size_t i = 0; i < dst.size() && i < src.size(); ++i) dst[i] ^= src[i];
}

}  // namespace

// Clients hold a reference to the hash, not a copy; the static object outlives them.
const Hash& Sha256() {
  static const Hash h{32, sha256, hmacSha256, keyedHmacSha256};
  return h;
}

Client::Client(const Hash& hash, std::string user, std::string pass)
    : hash_(hash), user_(std::move(user)), pass_(std::move(pass)) {
  out_.reserve(256);
  auth_msg_.reserve(256);
}

bool Client::Step(std::string_view in) {
  out_.clear();
  // A call after the end returns false as well, so false alone does not mean another message is
  // due.
  if (step_ >= 3 || err_) return false;
  ++step_;
  switch (step_) {
    case 1: err_ = step1(); break;
    case 2: err_ = step2(in); break;
    case 3: err_ = step3(in); break;
  }
  return step_ >= 3 || err_.has_value();
}

std::optional<core::Error> Client::step1() {
  // A nonce given through SetNonce is kept. Otherwise the random bytes are Base64 text, which has
  // no comma that could split the field.
  if (client_nonce_.empty()) {
    std::array<uint8_t, 16> raw;
    if (auto st = core::RandomBytes(raw); !st) {
      return core::Error(core::Sprintf("cannot read random SCRAM-SHA-256 nonce from operating system: %v",
                                       st.error()));
    }
    client_nonce_ = core::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  }
  auth_msg_ += "n=";
  // Commas separate fields and '=' starts an escape, so both are encoded: the user "a=b,c" becomes
  // "a=3Db=2Cc".
  for (char c : user_) {
    if (c == '=') {
      auth_msg_ += "=3D";
    } else if (c == ',') {
      auth_msg_ += "=2C";
    } else {
      auth_msg_.push_back(c);
    }
  }
  auth_msg_ += ",r=";
  auth_msg_ += client_nonce_;
  // The "n,," header goes out with the message but stays out of auth_msg_, as the signatures cover
  // the message without it.
  out_ = "n,,";
  out_ += auth_msg_;
  return std::nullopt;
}

std::optional<core::Error> Client::step2(std::string_view in) {
  // The server's text joins the transcript byte for byte, since both sides must sign the same
  // bytes.
  auth_msg_.push_back(',');
  auth_msg_.append(in);
  if (size_t n = fieldCount(in, ','); n != 3) {
    return core::Error(core::Sprintf("expected 3 fields in first SCRAM-SHA-256 server message, got %d: %q",
                                     n, core::Clip(in)));
  }
  auto fields = core::Split(in, ",");
  if (!fields[0].starts_with("r=")) {
    return core::Error(core::Sprintf("server sent an invalid SCRAM-SHA-256 nonce: %q", core::Clip(fields[0])));
  }
  if (!fields[1].starts_with("s=") || fields[1].size() < 6) {
    return core::Error(core::Sprintf("server sent an invalid SCRAM-SHA-256 salt: %q", core::Clip(fields[1])));
  }
  // The size counts the "i=" prefix, so at least four characters must follow: "i=4096" passes and
  // "i=999" is refused.
  if (!fields[2].starts_with("i=") || fields[2].size() < 6) {
    return core::Error(core::Sprintf("server sent an invalid SCRAM-SHA-256 iteration count: %q", core::Clip(fields[2])));
  }
  server_nonce_ = std::string(fields[0].substr(2));
  // The prefix ties the server's message to this conversation; one made for a different client
  // nonce stops here.
  if (!server_nonce_.starts_with(client_nonce_)) {
    return core::Error(core::Sprintf("server SCRAM-SHA-256 nonce is not prefixed by client nonce: got %q, want %q+\"...\"",
                                     core::Clip(server_nonce_), client_nonce_));
  }
  auto salt = core::Base64Decode(fields[1].substr(2));
  if (!salt) {
    return core::Error(core::Sprintf("cannot decode SCRAM-SHA-256 salt sent by server: %q", core::Clip(fields[1])));
  }
  int64_t iterations = 0;
  // A count of 0 or below would make the salted password U1 alone, which no
  // server that stored the password with real iterations can expect: refuse it.
  if (!parseInt(fields[2].substr(2), &iterations) || iterations <= 0) {
    return core::Error(core::Sprintf("server sent an invalid SCRAM-SHA-256 iteration count: %q", core::Clip(fields[2])));
  }
  // Checked before salting, because the salting loop is where the iterations cost time.
  if (iterations > max_iterations_) {
    return core::Error(core::Sprintf(
        "server asked for %d SCRAM-SHA-256 iterations; more than %d are refused", iterations,
        max_iterations_));
  }
  auto salted = saltPassword(*salt, iterations);
  if (!salted) return salted.error();
  salted_pass_ = std::move(*salted);
  // "biws" is Base64 for the "n,," header of the first message. The transcript must be complete
  // before clientProof runs, and the proof itself is not part of it.
  auth_msg_ += ",c=biws,r=";
  auth_msg_ += server_nonce_;
  out_ = "c=biws,r=";
  out_ += server_nonce_;
  out_ += ",p=";
  out_ += clientProof();
  return std::nullopt;
}

std::optional<core::Error> Client::step3(std::string_view in) {
  // A comma anywhere rules out both accepted forms, so "e=x,y" is reported as unsupported and not
  // as a server error.
  const bool one_field = fieldCount(in, ',') == 1;
  if (one_field && in.starts_with("e=")) {
    return core::Error(core::Sprintf("SCRAM-SHA-256 authentication error: %s", core::Clip(in.substr(2))));
  }
  if (!one_field || !in.starts_with("v=")) {
    return core::Error(core::Sprintf("unsupported SCRAM-SHA-256 final message from server: %q", core::Clip(in)));
  }
  std::string_view got = in.substr(2);
  // Constant time: how much of a forged signature matched must not show.
  if (!core::ConstantTimeEqual(got, serverSignature())) {
    return core::Error(core::Sprintf("cannot authenticate SCRAM-SHA-256 server signature: %q", core::Clip(got)));
  }
  return std::nullopt;
}

core::Result<std::string> Client::saltPassword(std::string_view salt, int64_t iterations) const {
  // The clock is read once per this many rounds: a few milliseconds of work.
  constexpr int64_t kRoundsPerClockRead = 4096;
  std::string msg(salt);
  // The explicit length is needed because the literal holds zero bytes. They are the big-endian
  // block number 1 of PBKDF2; one block is as long as the HMAC output.
  msg.append("\x00\x00\x00\x01", 4);
  auto hmac = hash_.keyed_hmac(pass_);
  std::string u = hmac(msg);
  std::string out = u;
  // Starts at 1 because the first round is already in out. With 4096 iterations i ends at 4095 and
  // the clock is never read; with 10000 it is read at 4096 and 8192.
  for (int64_t i = 1; i < iterations; ++i) {
    if (deadline_ && i % kRoundsPerClockRead == 0 && clock_->Steady() >= *deadline_) {
      return core::ErrTimeout().WrapAs(core::Sprintf(
          "SCRAM-SHA-256: the connect deadline passed after %d of %d iterations", i, iterations));
    }
    u = hmac(u);
    xorInto(out, u);
  }
  return out;
}

std::string Client::clientProof() const {
  std::string client_key = hash_.hmac(salted_pass_, "Client Key");
  std::string stored_key = hash_.digest(client_key);
  std::string signature = hash_.hmac(stored_key, auth_msg_);
  // The proof is the client key XORed with the signature. A server holding only the stored key can
  // compute the signature, undo the XOR and hash the result to compare.
  xorInto(client_key, signature);
  return core::Base64Encode(client_key);
}

std::string Client::serverSignature() const {
  // Needs salted_pass_ and the finished transcript from the second step. The result is Base64
  // because step3 compares it with the server's text undecoded.
  std::string server_key = hash_.hmac(salted_pass_, "Server Key");
  return core::Base64Encode(hash_.hmac(server_key, auth_msg_));
}

}  // namespace pq::scram
