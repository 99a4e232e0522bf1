// transport.cc: the transport's request entry, the cancel logging of the
// client's time limit, the client, and the process-wide transport and client.
#include "xnet/transport.h"

#include <curl/curl.h>

#include <mutex>
#include <shared_mutex>

#include "core/ascii.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/panic.h"
#include "log/log.h"
#include "xnet/base/tcp.h"
#include "xnet/transfer.h"

namespace xnet {
namespace {

// libcurl's global set-up is not thread-safe: it runs once, before any
// transport exists.
void curlGlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::shared_mutex g_stack_mu;
bool g_stack_dumps = false;  // guarded by g_stack_mu

// Logs the stack that was current when a cancel began, for a cancel still
// stuck after a minute.
void dumpStack(const std::string& stack) {
  {
    std::shared_lock lk(g_stack_mu);
    if (!g_stack_dumps) return;
  }
  if (stack.empty()) {
    logging::Warnf("Error writing stackTrace: %v", "no stack captured");
    return;
  }
  logging::Printf("%x", stack);
}

std::mutex g_default_mu;
std::shared_ptr<Transport> g_default_transport;  // guarded by g_default_mu
Client g_default_client;                         // guarded by g_default_mu

std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i) {
    char& c = op[i];
    c = i == 0 ? core::AsciiUpper(c) : core::AsciiLower(c);
  }
  return op;
}

}  // namespace

void SetStackDumps(bool on) {
  std::unique_lock lk(g_stack_mu);
  g_stack_dumps = on;
}

bool StackDumps() {
  std::shared_lock lk(g_stack_mu);
  return g_stack_dumps;
}

Transport::Transport(TransportOptions opts)
    : opts_(std::move(opts)), pool_(std::make_unique<internal::SlotPool>()) {
  curlGlobalInit();
  if (!opts_.dial) {
    opts_.dial = std::make_shared<base::TcpDialer>(opts_.dial_timeout, opts_.dial_timeout * 3 / 4);
  }
}

Transport::~Transport() = default;

core::Result<std::unique_ptr<Response>> Transport::RoundTrip(Request req) {
  // Field values come from outside (session and bearer tokens from the
  // environment or metadata answers), and the transfer writes each field as
  // given: a line break in one would end its line and add fields of its own.
  if (auto st = req.header.Check(); !st) return st.error();
  auto t = std::make_unique<internal::Transfer>(this, std::move(req));
  if (auto st = t->Start(); !st) return st.error();
  internal::Transfer* raw = t.get();
  auto resp = std::make_unique<Response>(std::move(t));
  raw->FillResponse(*resp);
  return resp;
}

void Transport::CancelRequest(const Request& req, const std::function<void()>& abort) {
  std::string uri = req.url.RequestURI();
  logging::Warnf("Cancelling request with uri %q", uri);
  auto start = std::chrono::steady_clock::now();
  std::string stack = StackDumps() ? core::CurrentStack() : std::string();
  auto timer = core::RealClock().AfterFunc(std::chrono::seconds(60), [stack] { dumpStack(stack); });
  abort();
  timer->Stop();
  logging::Warnf("Request with uri %q successfully cancelled after %v", uri,
                 std::chrono::steady_clock::now() - start);
}

core::Result<std::unique_ptr<Response>> Client::Do(Request req) const {
  std::shared_ptr<Transport> t = transport ? transport : DefaultTransport();
  if (timeout > core::Duration::zero()) {
    req.client_deadline = std::chrono::steady_clock::now() + timeout;
  }
  std::string op = opName(req.method);
  std::string url = req.url.Redacted();
  auto wrap = [&](const core::Error& e) {
    return e.WrapAs(core::Sprintf("%s %q: %s", op, url, e.text()));
  };
  auto resp = t->RoundTrip(std::move(req));
  if (!resp) return wrap(resp.error());
  int code = (*resp)->status_code;
  bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (redirect && check_redirect && !(*resp)->header.Get("Location").empty()) {
    if (auto err = check_redirect(**resp)) {
      (*resp)->Close();
      return wrap(*err);
    }
  }
  return resp;
}

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lk(g_default_mu);
  if (!g_default_transport) g_default_transport = std::make_shared<Transport>(TransportOptions{});
  return g_default_transport;
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lk(g_default_mu);
  g_default_transport = std::move(t);
}

Client DefaultClient() {
  std::lock_guard lk(g_default_mu);
  return g_default_client;
}

void SetDefaultClient(Client c) {
  std::lock_guard lk(g_default_mu);
  g_default_client = std::move(c);
}

}  // namespace xnet
