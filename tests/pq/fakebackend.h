// fakebackend.h: a scripted PostgreSQL backend for tests: it plays server
// messages byte by byte for the paths no real server produces, and records
// what the client sent as a one-line-per-message trace.
//
//   auto fb = pqtest::FakeBackend::Listen();
//   fb->Run([](pqtest::Session& s) {
//     s.Startup();                                   // startup, AuthenticationOk, ..., ReadyForQuery
//     s.Expect('Q');
//     s.Send(pqtest::ErrorResponse({{'S', "ERROR"}, {'C', "42P01"}, {'M', "nope"}}));
//     s.Send(pqtest::ReadyForQuery('I'));
//   });
//   ... connect to fb->Dsn() ...
//   EXPECT_EQ(fb->Wait(), "");                       // the script's own failures
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pq/dial.h"

namespace pqtest {

// ---- Server messages ----

std::string Msg(char type, std::string_view body);
std::string Int16(int64_t v);
std::string Int32(int64_t v);
std::string CString(std::string_view s);  // the text and a zero byte

std::string AuthOk();
std::string AuthCleartext();
std::string AuthMD5(std::string_view salt4);
std::string AuthSASL(const std::vector<std::string>& mechanisms = {"SCRAM-SHA-256"});
std::string AuthSASLContinue(std::string_view data);
std::string AuthSASLFinal(std::string_view data);
std::string AuthCode(int32_t code, std::string_view extra = {});
std::string ParameterStatus(std::string_view name, std::string_view value);
std::string BackendKeyData(int32_t pid, int32_t key);
std::string ReadyForQuery(char status);
using Fields = std::vector<std::pair<char, std::string>>;
std::string ErrorResponse(const Fields& fields);
std::string NoticeResponse(const Fields& fields);
std::string Notification(int32_t pid, std::string_view channel, std::string_view payload);
struct Column {
  std::string name;
  uint32_t oid = 25;
  int16_t len = -1;
  int32_t mod = -1;
  int16_t format = 0;
};
std::string RowDescription(const std::vector<Column>& cols);
std::string DataRow(const std::vector<std::optional<std::string>>& values);
std::string CommandComplete(std::string_view tag);
std::string EmptyQueryResponse();
std::string ParseComplete();
std::string BindComplete();
std::string CloseComplete();
std::string NoData();
std::string ParameterDescription(const std::vector<uint32_t>& oids);
std::string CopyInResponse(int8_t format, int16_t columns);
std::string CopyOutResponse(int8_t format, int16_t columns);

// ---- What the client sent ----

struct ClientMessage {
  char type = 0;     // 0: an untyped start-up packet (startup, SSL request, cancel)
  std::string body;  // for untyped packets: everything after the length
  // Untyped packets: the 32-bit code or protocol number.
  int32_t Code() const;
  // Startup packets: the name/value pairs.
  std::vector<std::pair<std::string, std::string>> StartupParams() const;
  // Query: the text; password messages: the text without its zero byte.
  std::string Text() const;
};

// One accepted client connection, driven by the script on the backend thread.
// A failed expectation throws; the backend records it for Wait().
class Session {
 public:
  explicit Session(int fd, class FakeBackend* owner) : fd_(fd), owner_(owner) {}

  // Sends bytes; with byte_by_byte each byte is its own write.
  void Send(std::string_view bytes, bool byte_by_byte = false);
  // Reads one untyped packet (length first).
  ClientMessage ReadStartup();
  // Reads one typed message.
  ClientMessage Read();
  // Reads one typed message and fails the script unless it has this type.
  ClientMessage Expect(char type);
  // Reads the startup packet, answers AuthenticationOk, the given
  // ParameterStatus pairs (server_version 15.0 when none), BackendKeyData and
  // ReadyForQuery 'I'. Returns the startup packet.
  ClientMessage Startup(const std::vector<std::pair<std::string, std::string>>& params = {});
  // Waits until the client closes its end (after Terminate or not).
  void WaitClose();
  // Closes the backend's end now.
  void Close();
  int fd() const { return fd_; }

 private:
  void readFull(char* p, size_t n);
  int fd_;
  FakeBackend* owner_;
};

// A session script: the start-up, then every simple query answered: the first
// with an ERROR of SQLSTATE `code`, each later one with `answer` (the bytes of
// its RowDescription, DataRows and CommandComplete). For the tests of a first
// read that is made again, or not, after the server's error.
std::function<void(Session&)> FirstQueryFailsThen(std::string code, std::string answer);

class FakeBackend {
 public:
  ~FakeBackend();
  // A backend listening on 127.0.0.1 (ephemeral port); each Run serves the
  // next accepted connection.
  static std::unique_ptr<FakeBackend> Listen();
  // A backend on one end of a socket pair; the other end is returned as the
  // client's stream.
  static std::pair<std::unique_ptr<FakeBackend>, pq::NetConnPtr> Pair();

  uint16_t port() const { return port_; }
  // "host=127.0.0.1 port=N user=u dbname=d sslmode=disable" plus `extra`.
  std::string Dsn(std::string_view extra = {}) const;

  // Starts the script for the next connection on the backend thread.
  void Run(std::function<void(Session&)> script);
  // Waits for the script; "" when it completed, else what went wrong.
  std::string Wait();
  // One line per message: "C Q select 1" for client messages, "S Z" for server ones.
  std::vector<std::string> Trace();

  void record(std::string line);

 private:
  FakeBackend() = default;
  int listen_fd_ = -1;
  int pair_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string failure_;
  std::vector<std::string> trace_;
};

}  // namespace pqtest
