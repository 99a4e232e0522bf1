// fakebackend.cc: the scripted backend: message builders, the session's reads
// and writes (with generous timeouts so a broken test cannot hang), the trace.
#include "pq/fakebackend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pqtest {
namespace {

// Plays the server's side of the PostgreSQL protocol from a script that runs on its own thread.
// The builders return complete messages as byte strings, which a Session writes to the socket; its
// reads turn the client's bytes back into ClientMessage values. Both directions add lines to the
// trace held by the FakeBackend, under the mutex that also guards the first failure. A test calls
// Run to start a script, lets the client talk to it, then calls Wait, which joins the thread and
// returns that failure.
constexpr int kIoTimeoutMs = 20000;

// Thrown inside a script to end it; Run catches it and its text becomes the result of Wait.
struct ScriptFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The limit counts input bytes, not output: a zero byte becomes two characters, so the result can
// be longer than max. Bytes from 0x80 up pass unchanged, which is why the comparison is made on an
// unsigned char; as a negative char they would turn into dots.
std::string printable(std::string_view s, size_t max = 60) {
  std::string out;
  for (char c : s.substr(0, max)) {
    if (c == 0) {
      out += "\\0";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += '.';
    } else {
      out.push_back(c);
    }
  }
  if (s.size() > max) out += "...";
  return out;
}

}  // namespace

// Keeps the low 16 bits, high byte first, so -1 gives ff ff and 258 gives 01 02.
std::string Int16(int64_t v) {
  std::string s(2, '\0');
  s[0] = static_cast<char>((v >> 8) & 0xff);
  s[1] = static_cast<char>(v & 0xff);
  return s;
}

std::string Int32(int64_t v) {
  std::string s(4, '\0');
  // The shifts are 24, 16, 8 and 0, which puts the high byte first on any host. A value of -1
  // becomes four ff bytes, as DataRow needs for NULL.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return s;
}

std::string CString(std::string_view s) {
  std::string out(s);
  out.push_back('\0');
  return out;
}

std::string Msg(char type, std::string_view body) {
  std::string m(1, type);
  // The length counts its own four bytes but not the type byte: ReadyForQuery has a one-byte body,
  // so it carries 5 and is 6 bytes long in all.
  m += Int32(static_cast<int64_t>(body.size()) + 4);
  m.append(body);
  return m;
}

std::string AuthCode(int32_t code, std::string_view extra) { return Msg('R', Int32(code) + std::string(extra)); }
std::string AuthOk() { return AuthCode(0); }
std::string AuthCleartext() { return AuthCode(3); }
std::string AuthMD5(std::string_view salt4) { return AuthCode(5, salt4); }
std::string AuthSASL(const std::vector<std::string>& mechanisms) {
  std::string b;
  for (auto& m : mechanisms) b += CString(m);
  // An empty name ends the list of mechanisms, so this zero comes on top of the one that closes
  // the last name.
  b.push_back('\0');
  return AuthCode(10, b);
}
std::string AuthSASLContinue(std::string_view data) { return AuthCode(11, data); }
std::string AuthSASLFinal(std::string_view data) { return AuthCode(12, data); }
std::string ParameterStatus(std::string_view name, std::string_view value) {
  return Msg('S', CString(name) + CString(value));
}
std::string BackendKeyData(int32_t pid, int32_t key) { return Msg('K', Int32(pid) + Int32(key)); }
std::string ReadyForQuery(char status) { return Msg('Z', std::string(1, status)); }

// Fields keep the order given and repeats are not merged, so a test can build unusual bodies. With
// no fields the body is just the closing zero byte.
static std::string fieldsBody(const Fields& fields) {
  std::string b;
  for (auto& [code, text] : fields) {
    b.push_back(code);
    b += CString(text);
  }
  b.push_back('\0');
  return b;
}
std::string ErrorResponse(const Fields& fields) { return Msg('E', fieldsBody(fields)); }
std::string NoticeResponse(const Fields& fields) { return Msg('N', fieldsBody(fields)); }
std::string Notification(int32_t pid, std::string_view channel, std::string_view payload) {
  return Msg('A', Int32(pid) + CString(channel) + CString(payload));
}

std::string RowDescription(const std::vector<Column>& cols) {
  std::string b = Int16(static_cast<int64_t>(cols.size()));
  for (auto& c : cols) {
    b += CString(c.name);
    // Table OID and column number, both zero: the column is not tied to any table.
    b += Int32(0) + Int16(0);
    b += Int32(c.oid) + Int16(c.len) + Int32(c.mod) + Int16(c.format);
  }
  return Msg('T', b);
}

std::string DataRow(const std::vector<std::optional<std::string>>& values) {
  std::string b = Int16(static_cast<int64_t>(values.size()));
  for (auto& v : values) {
    if (!v) {
      // NULL is a length of -1 with no bytes after it, while an empty string is a length of 0; the
      // client tells them apart only by this.
      b += Int32(-1);
    } else {
      b += Int32(static_cast<int64_t>(v->size())) + *v;
    }
  }
  return Msg('D', b);
}

std::string CommandComplete(std::string_view tag) { return Msg('C', CString(tag)); }
std::string EmptyQueryResponse() { return Msg('I', ""); }
std::string ParseComplete() { return Msg('1', ""); }
std::string BindComplete() { return Msg('2', ""); }
std::string CloseComplete() { return Msg('3', ""); }
std::string NoData() { return Msg('n', ""); }
std::string ParameterDescription(const std::vector<uint32_t>& oids) {
  std::string b = Int16(static_cast<int64_t>(oids.size()));
  for (auto o : oids) b += Int32(o);
  return Msg('t', b);
}
std::string CopyInResponse(int8_t format, int16_t columns) {
  std::string b(1, static_cast<char>(format));
  b += Int16(columns);
  // The overall format is one byte, but each column's own format takes two; all of them get the
  // same value here.
  for (int i = 0; i < columns; ++i) b += Int16(format);
  return Msg('G', b);
}
std::string CopyOutResponse(int8_t format, int16_t columns) {
  std::string b(1, static_cast<char>(format));
  b += Int16(columns);
  for (int i = 0; i < columns; ++i) b += Int16(format);
  return Msg('H', b);
}

int32_t ClientMessage::Code() const {
  if (body.size() < 4) return 0;
  // Read as unsigned so that a byte of 0x80 or more is not sign-extended and does not spoil the
  // bytes above it.
  const auto* u = reinterpret_cast<const unsigned char*>(body.data());
  return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3]);
}

// Starts after the four code bytes and takes names and values in turn, each ended by a zero. An
// empty name ends the list. If a closing zero is missing, the pair being read is dropped and the
// pairs before it are returned.
std::vector<std::pair<std::string, std::string>> ClientMessage::StartupParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 4;
  while (i < body.size() && body[i] != '\0') {
    size_t z = body.find('\0', i);
    if (z == std::string::npos) break;
    std::string name = body.substr(i, z - i);
    size_t z2 = body.find('\0', z + 1);
    if (z2 == std::string::npos) break;
    out.emplace_back(name, body.substr(z + 1, z2 - z - 1));
    i = z2 + 1;
  }
  return out;
}

std::string ClientMessage::Text() const {
  std::string t = body;
  // Removes one zero at most, so a second one at the end would stay visible to the test.
  if (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

void Session::Send(std::string_view bytes, bool byte_by_byte) {
  // One call gives one trace line, named after the first byte, however many messages are joined in
  // it: the whole answer of Startup shows as S R. The line is added before the bytes go out, so it
  // precedes any reply to them.
  if (!bytes.empty()) owner_->record("S " + std::string(1, bytes[0]));
  size_t step = byte_by_byte ? 1 : bytes.size();
  while (!bytes.empty()) {
    size_t n = std::min(step, bytes.size());
    // MSG_NOSIGNAL turns a write to a closed peer into an error that can be reported, where
    // SIGPIPE would end the test process. The call may take fewer bytes than asked, so the loop
    // advances by what was accepted.
    ssize_t put = ::send(fd_, bytes.data(), n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw ScriptFailure(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

// Loops until exactly n bytes have arrived, as a stream may deliver a message in pieces. The
// timeout applies to each wait, not to the whole read, and an end of stream before n bytes fails
// the script.
void Session::readFull(char* p, size_t n) {
  while (n > 0) {
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, kIoTimeoutMs);
    if (r == 0) throw ScriptFailure("timed out waiting for the client");
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ScriptFailure(std::string("poll: ") + std::strerror(errno));
    }
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got == 0) throw ScriptFailure("client closed the connection");
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ScriptFailure(std::string("recv: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

ClientMessage Session::ReadStartup() {
  char len[4];
  readFull(len, 4);
  ClientMessage m;
  m.body = Int32(0);
  const auto* u = reinterpret_cast<const unsigned char*>(len);
  uint32_t n = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  // The length includes itself, and the code needs four more bytes, so 8 is the smallest packet.
  // Checking before the resize keeps a stray length from causing a huge allocation or wrapping
  // below zero.
  if (n < 8 || n > 10000) throw ScriptFailure("bad startup packet length");
  m.body.resize(n - 4);
  readFull(m.body.data(), n - 4);
  owner_->record("C startup " + std::to_string(m.Code()));
  return m;
}

ClientMessage Session::Read() {
  char hdr[5];
  readFull(hdr, 5);
  ClientMessage m;
  m.type = hdr[0];
  const auto* u = reinterpret_cast<const unsigned char*>(hdr + 1);
  uint32_t n = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  // A length of 4 means an empty body; anything less would make n - 4 wrap around.
  if (n < 4 || n > (1u << 30)) throw ScriptFailure("bad message length");
  m.body.resize(n - 4);
  readFull(m.body.data(), n - 4);
  owner_->record("C " + std::string(1, m.type) + (m.body.empty() ? "" : " " + printable(m.body)));
  return m;
}

// The message is consumed and traced even when its type is wrong, so the trace shows what came
// instead.
ClientMessage Session::Expect(char type) {
  ClientMessage m = Read();
  if (m.type != type) {
    throw ScriptFailure(std::string("expected message '") + type + "', got '" + m.type + "'");
  }
  return m;
}

ClientMessage Session::Startup(const std::vector<std::pair<std::string, std::string>>& params) {
  ClientMessage m = ReadStartup();
  std::string out = AuthOk();
  // Given parameters replace the default, so a script that passes its own must include
  // server_version if the client is to see one.
  if (params.empty()) {
    out += ParameterStatus("server_version", "15.0");
  } else {
    for (auto& [k, v] : params) out += ParameterStatus(k, v);
  }
  out += BackendKeyData(4242, 777);
  out += ReadyForQuery('I');
  Send(out);
  return m;
}

// Whatever still arrives is thrown away and leaves no trace line, a Terminate message included.
void Session::WaitClose() {
  char buf[256];
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, kIoTimeoutMs);
    if (r == 0) throw ScriptFailure("timed out waiting for the client to close");
    if (r < 0 && errno == EINTR) continue;
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    // An error counts as closed as well as an end of stream, since a client may drop the
    // connection with a reset.
    if (got <= 0) return;
  }
}

// Only shuts the connection down. The descriptor stays open for Run or the destructor to close, so
// its number cannot be reused while the script still holds it.
void Session::Close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  }
}

FakeBackend::~FakeBackend() {
  // Joined first, because the thread may still be using the descriptors closed below.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (pair_fd_ >= 0) ::close(pair_fd_);
}

std::unique_ptr<FakeBackend> FakeBackend::Listen() {
  std::unique_ptr<FakeBackend> fb(new FakeBackend);
  fb->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fb->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fb->listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fb->listen_fd_, 16) != 0) {
    throw std::runtime_error("fake backend: cannot listen");
  }
  // The bind left the port at zero, so the system picked one; it has to be read back for Dsn.
  socklen_t len = sizeof sa;
  getsockname(fb->listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  fb->port_ = ntohs(sa.sin_port);
  return fb;
}

std::pair<std::unique_ptr<FakeBackend>, pq::NetConnPtr> FakeBackend::Pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw std::runtime_error("fake backend: socketpair");
  }
  std::unique_ptr<FakeBackend> fb(new FakeBackend);
  // The backend owns this end and closes it in its destructor; the other end goes to the client's
  // stream.
  fb->pair_fd_ = sv[1];
  return {std::move(fb), pq::NewFdConn(sv[0], "client", "fake")};
}

std::string FakeBackend::Dsn(std::string_view extra) const {
  std::string d = "host=127.0.0.1 port=" + std::to_string(port_) + " user=u dbname=d sslmode=disable";
  if (!extra.empty()) {
    d += ' ';
    d.append(extra);
  }
  return d;
}

std::function<void(Session&)> FirstQueryFailsThen(std::string code, std::string answer) {
  // Both strings are moved into the function, so it does not depend on the caller's variables when
  // it runs later on the backend thread.
  return [code = std::move(code), answer = std::move(answer)](Session& s) {
    s.Startup();
    for (int reads = 0;;) {
      auto m = s.Read();
      if (m.type == 'X') return;
      if (m.type != 'Q') throw std::runtime_error("unexpected message");
      // The count covers queries of this one connection: the first gets the error and all later
      // ones the answer. ReadyForQuery follows in both cases, so the client may send again.
      if (++reads == 1) {
        s.Send(ErrorResponse({{'S', "ERROR"}, {'C', code}, {'M', "first read"}}));
      } else {
        s.Send(answer);
      }
      s.Send(ReadyForQuery('I'));
    }
  };
}

void FakeBackend::Run(std::function<void(Session&)> script) {
  // Assigning to a thread that is still joinable would end the process, so a second Run waits for
  // the earlier script first.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this, script = std::move(script)] {
    int fd = pair_fd_;
    bool accepted = false;
    // An exception that left the thread function would terminate the whole test program, so
    // failures are stored for Wait.
    try {
      if (listen_fd_ >= 0) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, kIoTimeoutMs) <= 0) throw ScriptFailure("no client connected");
        fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) throw ScriptFailure("accept failed");
        accepted = true;
      }
      Session s(fd, this);
      script(s);
    } catch (const std::exception& e) {
      std::lock_guard lk(mu_);
      // The first failure is kept, also across several Runs; later ones are often only its
      // consequences.
      if (failure_.empty()) failure_ = e.what();
    }
    // An accepted connection belongs to this run and is closed. The pair's end stays open until
    // the destructor, but its sending side is shut, so the client sees an end of stream and a
    // later Run could not send on it.
    if (accepted) {
      ::close(fd);
    } else if (fd >= 0 && fd == pair_fd_) {
      ::shutdown(fd, SHUT_WR);
    }
  });
}

std::string FakeBackend::Wait() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  return failure_;
}

// Returns a copy made under the lock, so it may be called while the script is still running; after
// Wait the trace is complete.
std::vector<std::string> FakeBackend::Trace() {
  std::lock_guard lk(mu_);
  return trace_;
}

void FakeBackend::record(std::string line) {
  std::lock_guard lk(mu_);
  trace_.push_back(std::move(line));
}

}  // namespace pqtest
