// error.h: the error value every fallible operation returns, and the sentinels
// that callers compare against.
//
// An Error is cheap to copy (one shared pointer). It has a text, an optional
// code (a SQLSTATE, an errno name, ...), an optional cause (what it wraps) and an
// optional typed payload that a package attaches for callers that want more
// than text (the PostgreSQL server error record, say).
//
//   auto rows = db.Query(sql_);
//   if (!rows) return rows.error().Wrap("read pg_stat_bgwriter");
//   if (err.Is(core::ErrClosed())) ...          // sentinel identity, through wraps
//   if (auto* pe = err.As<pq::Error>()) ...     // payload, through wraps
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// Base of typed payloads attached to an error.
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // An error with this text. Texts are the system's own: copy them verbatim.
  explicit Error(std::string text);
  Error(std::string text, std::string code);

  // A process-wide sentinel: two sentinels are equal only if they are the same
  // object, whatever their texts. Define each once, as a function-local static.
  static Error Sentinel(std::string text);

  // Attaches a typed payload; As<T>() finds it through wraps.
  static Error WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload,
                           std::string code = {});

  // "context: text"; Is and As see through it to this error.
  [[nodiscard]] Error Wrap(std::string_view context) const;
  // Wraps with a full replacement text (the text is not prefixed).
  [[nodiscard]] Error WrapAs(std::string text) const;

  const std::string& text() const { return rep_->text; }
  // The code of this error or, failing that, of the nearest wrapped one.
  const std::string& code() const;
  // The error this one wraps, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }

  // True when this error or any error it wraps is `target` (same sentinel or
  // the same error value).
  bool Is(const Error& target) const;

  template <typename T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause ? r->cause->rep_.get() : nullptr) {
      if (auto* p = dynamic_cast<const T*>(r->payload.get())) return p;
    }
    return nullptr;
  }

  // The same error: the same value (copies share it) or the same sentinel.
  // Never the same text: two different failures may read alike, and texts
  // are for people (compare text() where a text is what matters).
  bool operator==(const Error& other) const {
    const Rep* a = rep_->identity ? rep_->identity : rep_.get();
    const Rep* b = other.rep_->identity ? other.rep_->identity : other.rep_.get();
    return a == b;
  }

 private:
  struct Rep {
    std::string text;
    std::string code;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorPayload> payload;
    const Rep* identity = nullptr;  // the sentinel this error is, if any
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Sentinels shared across packages.
const Error& ErrClosed();            // "closed": a queue or resource was closed
const Error& ErrTimeout();           // "timeout"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrNotFound();          // "not found"
const Error& ErrEOF();               // "EOF": end of an input stream

// An error made from errno: "<context>: <strerror text>", code the errno name.
Error ErrnoError(std::string_view context, int errnum);

// Whether an errno (or an ErrnoError, by its code) says the host was short of
// descriptors or memory for now (EMFILE, ENFILE, ENOMEM, EAGAIN): the same
// operation may well succeed later, so work it stood for is worth trying
// again rather than giving up for the run.
bool IsResourceShortage(int errnum);
bool IsResourceShortage(const Error& err);

namespace internal {
// Taking the value of a Result that holds an error (or the error of one that
// holds a value) is a bug in the caller: report it on standard error with the
// error's text and abort, in every build type.
[[noreturn, gnu::cold]] void BadResultAccess(const char* what, const Error* err);
}  // namespace internal

}  // namespace core
