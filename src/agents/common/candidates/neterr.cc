// neterr.cc: network failure kinds of a connection attempt, and how the pruning reads them.
#include "agents/common/candidates/neterr.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "core/ascii.h"
#include "core/format.h"

namespace agents::common::candidates {

namespace {

// Folds ASCII letters only, so "Connection Refused" matches "connection refused" whatever the
// locale.
bool containsFold(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return core::AsciiLower(a) == core::AsciiLower(b); });
  return it != text.end();
}

// The socket layer gives name-lookup failures a code of the resolver's
// family (EAI_NONAME, EAI_AGAIN, ...).
bool isLookupCode(const std::string& code) { return code.rfind("EAI_", 0) == 0; }

}  // namespace

namespace {

// Takes the finished text from the caller, because FromDialError passes text that already names
// the operation and address, while MakeNetOpError builds its own.
core::Error netOp(std::string text, std::string op, std::string addr,
                  std::optional<core::Error> cause) {
  auto p = std::make_shared<NetOpError>();
  p->op = std::move(op);
  p->addr = std::move(addr);
  p->cause = std::move(cause);
  // The cause's code is lifted to the outer error, so IsRefused can test code() without unpacking
  // the payload. Without a cause the code is empty.
  std::string code = p->cause ? p->cause->code() : std::string();
  return core::Error::WithPayload(std::move(text), std::move(p), std::move(code));
}

}  // namespace

core::Error MakeNetOpError(std::string op, std::string addr, std::optional<core::Error> cause) {
  // Built before op, addr and cause are moved from below.
  std::string text = op + " " + addr;
  if (cause) text += ": " + cause->text();
  return netOp(std::move(text), std::move(op), std::move(addr), std::move(cause));
}

core::Error MakeDnsError(std::string name, std::string_view why) {
  auto p = std::make_shared<DnsError>();
  p->name = std::move(name);
  std::string text = "lookup " + p->name + ": " + std::string(why);
  return core::Error::WithPayload(std::move(text), std::move(p));
}

// Carries the cause's code outward as netOp does, so a refused HTTP request still counts as
// refused.
core::Error MakeUrlError(std::string op, std::string url, core::Error cause) {
  auto p = std::make_shared<UrlError>();
  p->op = std::move(op);
  p->url = std::move(url);
  p->cause = std::move(cause);
  std::string text = core::Sprintf("%s %q: %s", p->op, p->url, p->cause->text());
  std::string code = p->cause->code();
  return core::Error::WithPayload(std::move(text), std::move(p), std::move(code));
}

core::Error FromDialError(const core::Error& err, std::string addr) {
  if (err.As<NetOpError>() != nullptr || err.As<UrlError>() != nullptr) return err;
  // The socket layer's text already names the operation and the address.
  if (err.As<DnsError>() != nullptr) return netOp(err.text(), "dial", std::move(addr), err);
  // A raw lookup failure has only its code, so the DnsError is built here from the host part of
  // addr.
  if (isLookupCode(err.code())) {
    std::string host = addr;
    // Cuts at the last colon, so addr must end in a port: "[::1]:5432" becomes "[::1]", and the
    // next step strips the brackets to give "::1".
    if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto* dns = new DnsError();
    dns->name = std::move(host);
    // Keeps the EAI_ code on the cause, from which netOp copies it to the result.
    auto cause = core::Error::WithPayload(err.text(), std::shared_ptr<const DnsError>(dns), err.code());
    return netOp(err.text(), "dial", std::move(addr), std::move(cause));
  }
  return netOp(err.text(), "dial", std::move(addr), err);
}

bool IsRefused(const core::Error& err) {
  // The text test catches relayed refusals that arrive without the system code.
  return err.code() == "ECONNREFUSED" || containsFold(err.text(), "connection refused");
}

std::string ErrorTypeName(const core::Error& err) {
  // Tested first, so a failed lookup that went through FromDialError is named "NetOpError", not
  // "DnsError".
  if (err.As<NetOpError>() != nullptr) return "NetOpError";
  if (err.As<UrlError>() != nullptr) return "UrlError";
  if (err.As<DnsError>() != nullptr) return "DnsError";
  return "Error";
}

}  // namespace agents::common::candidates
