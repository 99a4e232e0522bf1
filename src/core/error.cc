// error.cc: error values, wrapping and the shared sentinels.
#include "core/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace core {

Error::Error(std::string text) : Error(std::move(text), std::string()) {}

Error::Error(std::string text, std::string code) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->code = std::move(code);
  rep_ = std::move(rep);
}

Error Error::Sentinel(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  // The identity is the Rep's own address, which copies share through the pointer, so it stays
  // valid and unique while any copy lives.
  rep->identity = rep.get();
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload,
                         std::string code) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->code = std::move(code);
  rep->payload = std::move(payload);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Wrap(std::string_view context) const {
  std::string t;
  t.reserve(context.size() + 2 + text().size());
  t.append(context).append(": ").append(text());
  return WrapAs(std::move(t));
}

Error Error::WrapAs(std::string text) const {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  // The copy shares this error's Rep, so the chain outlives the original object. The wrapper's own
  // code, payload and identity stay unset, which sends lookups on to the cause.
  rep->cause = std::make_shared<const Error>(*this);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

const std::string& Error::code() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause ? r->cause->rep_.get() : nullptr) {
    if (!r->code.empty()) return r->code;
  }
  // No link has a code, so this is the outermost empty string. The reference points into the chain
  // and must not outlive it.
  return rep_->code;
}

bool Error::Is(const Error& target) const {
  // Matching goes one way: ErrClosed().Wrap("x") is ErrClosed(), but ErrClosed() is not that
  // wrapper, whose Rep has its own address.
  const Rep* want = target.rep_->identity ? target.rep_->identity : target.rep_.get();
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause ? r->cause->rep_.get() : nullptr) {
    if (r == want || (r->identity != nullptr && r->identity == want)) return true;
  }
  return false;
}

// Each sentinel is built once, on first call, and initialization of a local static is thread-safe.
// Every caller thus compares against the same Rep.
const Error& ErrClosed() { static const Error e = Error::Sentinel("closed"); return e; }
const Error& ErrTimeout() { static const Error e = Error::Sentinel("timeout"); return e; }
const Error& ErrCanceled() { static const Error e = Error::Sentinel("context canceled"); return e; }
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}
const Error& ErrNotFound() { static const Error e = Error::Sentinel("not found"); return e; }
const Error& ErrEOF() { static const Error e = Error::Sentinel("EOF"); return e; }

Error ErrnoError(std::string_view context, int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf unwritten, so only msg is read.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += msg;
  const char* name = strerrorname_np(errnum);
  // An errno without a known name gives a null pointer, and its decimal number becomes the code.
  return Error(std::move(text), name ? name : std::to_string(errnum));
}

bool IsResourceShortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM || errnum == EAGAIN;
}

bool IsResourceShortage(const Error& err) {
  // code() looks through wraps, so an EMFILE error wrapped with more context still counts. The
  // names match those ErrnoError stores.
  const std::string& code = err.code();
  return code == "EMFILE" || code == "ENFILE" || code == "ENOMEM" || code == "EAGAIN";
}

namespace internal {

void BadResultAccess(const char* what, const Error* err) {
  std::fprintf(stderr, "core::Result: %s%s%s\n", what, err ? ": " : "", err ? err->text().c_str() : "");
  // abort() need not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

}  // namespace core
