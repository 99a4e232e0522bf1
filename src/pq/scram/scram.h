// scram.h: the client side of one SCRAM conversation (RFC 5802) over SHA-256
// (RFC 7677), without channel binding or an authorisation identity. The
// client does no I/O: it turns each server message into the next client message.
//
//   scram::Client sc(scram::Sha256(), user, password);
//   sc.Step({});              send sc.Out() as the initial response
//   sc.Step(server_first);    send sc.Out()
//   sc.Step(server_final);    verifies the server's signature
//   if (auto* e = sc.Err()) ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"

namespace pq::scram {

// The most iterations a server may ask for. Each costs two HMACs, so the count
// is CPU time the server spends of ours: PostgreSQL's default is 4096, and a
// million leaves room for hardened servers (about half a second here) while a
// hostile one (2^31) cannot pin a processor for an hour.
inline constexpr int64_t kMaxIterations = 1'000'000;

// The hash the conversation runs over: its output size, the digest and HMAC.
struct Hash {
  size_t size;
  std::string (*digest)(std::string_view data);
  std::string (*hmac)(std::string_view key, std::string_view data);
  // The HMAC under one key for many messages: salting runs thousands of
  // rounds under the password.
  std::function<std::string(std::string_view data)> (*keyed_hmac)(std::string_view key);
};
const Hash& Sha256();

class Client {
 public:
  Client(const Hash& hash, std::string user, std::string pass);

  // Runs the next step with the server's latest message (nothing for the
  // first). True when the conversation is over: the third step ran, or a step
  // failed. A step after the end does nothing and leaves Out empty.
  bool Step(std::string_view in);
  // The message to send after the latest step.
  std::string_view Out() const { return out_; }
  // The error of the step that failed, or nullptr.
  const core::Error* Err() const { return err_ ? &*err_ : nullptr; }
  // Sets the client nonce; call before the first step.
  void SetNonce(std::string nonce) { client_nonce_ = std::move(nonce); }
  // Salting the password stops with an error that Is core::ErrTimeout() once
  // the clock passes the deadline (the connect limit: it bounds computation
  // as well as waiting).
  void SetDeadline(std::optional<core::SteadyTime> deadline, core::Clock& clock = core::RealClock()) {
    deadline_ = deadline;
    clock_ = &clock;
  }
  // Lowers the iteration ceiling (fuzzing; never above kMaxIterations).
  void SetMaxIterations(int64_t n) { max_iterations_ = n < kMaxIterations ? n : kMaxIterations; }

 private:
  std::optional<core::Error> step1();
  std::optional<core::Error> step2(std::string_view in);
  std::optional<core::Error> step3(std::string_view in);
  core::Result<std::string> saltPassword(std::string_view salt, int64_t iterations) const;
  std::string clientProof() const;
  std::string serverSignature() const;

  const Hash& hash_;
  std::string user_, pass_;
  int step_ = 0;
  std::string out_;
  std::optional<core::Error> err_;
  std::string client_nonce_;
  std::string server_nonce_;
  std::string salted_pass_;
  std::string auth_msg_;
  std::optional<core::SteadyTime> deadline_;
  core::Clock* clock_ = &core::RealClock();
  int64_t max_iterations_ = kMaxIterations;
};

}  // namespace pq::scram
