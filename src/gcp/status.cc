// status.cc: gRPC codes, their names and the HTTP statuses that stand for them.
#include "gcp/status.h"

#include <array>
#include <memory>

#include "core/format.h"

namespace gcp {
namespace {

struct CodeRow {
  Code code;
  std::string_view name;    // CodeName
  std::string_view status;  // the error answer's status member
};

// Searched from the top by code or by status, so each row must hold all three spellings; note
// "Canceled" against "CANCELLED". The size must match the number of rows: a missing row would be
// zero-filled, and an empty status name would then match it and give kOK instead of kUnknown.
constexpr std::array<CodeRow, 17> kCodes = {{
    {Code::kOK, "OK", "OK"},
    {Code::kCanceled, "Canceled", "CANCELLED"},
    {Code::kUnknown, "Unknown", "UNKNOWN"},
    {Code::kInvalidArgument, "InvalidArgument", "INVALID_ARGUMENT"},
    {Code::kDeadlineExceeded, "DeadlineExceeded", "DEADLINE_EXCEEDED"},
    {Code::kNotFound, "NotFound", "NOT_FOUND"},
    {Code::kAlreadyExists, "AlreadyExists", "ALREADY_EXISTS"},
    {Code::kPermissionDenied, "PermissionDenied", "PERMISSION_DENIED"},
    {Code::kResourceExhausted, "ResourceExhausted", "RESOURCE_EXHAUSTED"},
    {Code::kFailedPrecondition, "FailedPrecondition", "FAILED_PRECONDITION"},
    {Code::kAborted, "Aborted", "ABORTED"},
    {Code::kOutOfRange, "OutOfRange", "OUT_OF_RANGE"},
    {Code::kUnimplemented, "Unimplemented", "UNIMPLEMENTED"},
    {Code::kInternal, "Internal", "INTERNAL"},
    {Code::kUnavailable, "Unavailable", "UNAVAILABLE"},
    {Code::kDataLoss, "DataLoss", "DATA_LOSS"},
    {Code::kUnauthenticated, "Unauthenticated", "UNAUTHENTICATED"},
}};

}  // namespace

std::string CodeName(Code c) {
  for (const auto& r : kCodes) {
    if (r.code == c) return std::string(r.name);
  }
  // A number cast to Code from outside the table still prints, for example 42 as "Code(42)".
  return core::Sprintf("Code(%d)", static_cast<int>(c));
}

Code CodeFromStatusName(std::string_view name) {
  for (const auto& r : kCodes) {
    // The match is exact, letter case included: "NOT_FOUND" gives kNotFound, but "NotFound" falls
    // through to kUnknown.
    if (r.status == name) return r.code;
  }
  return Code::kUnknown;
}

// Several codes can share one HTTP status, so this is coarser than the status name: 409 always
// gives kAborted, never kAlreadyExists. Success statuses other than 200, such as 204, give
// kUnknown.
Code CodeFromHttpStatus(int status) {
  switch (status) {
    case 200: return Code::kOK;
    case 400: return Code::kInvalidArgument;
    case 401: return Code::kUnauthenticated;
    case 403: return Code::kPermissionDenied;
    case 404: return Code::kNotFound;
    case 409: return Code::kAborted;
    case 412: return Code::kFailedPrecondition;
    case 416: return Code::kOutOfRange;
    case 429: return Code::kResourceExhausted;
    case 499: return Code::kCanceled;
    case 500: return Code::kInternal;
    case 501: return Code::kUnimplemented;
    case 503: return Code::kUnavailable;
    case 504: return Code::kDeadlineExceeded;
    default: return Code::kUnknown;
  }
}

core::Error MakeError(Code code, std::string_view desc, int http_status, std::string status_name) {
  auto p = std::make_shared<ApiError>();
  p->code = code;
  p->http_status = http_status;
  p->status_name = std::move(status_name);
  p->message = std::string(desc);
  // The payload keeps the bare description while the error text gets the prefix: kNotFound with
  // "no such metric" reads "rpc error: code = NotFound desc = no such metric".
  return core::Error::WithPayload(
      core::Sprintf("rpc error: code = %s desc = %s", CodeName(code), desc), std::move(p));
}

Code CodeOf(const core::Error& err) {
  // An attached code wins over the cancellation and timeout checks below, which serve errors that
  // did not come from MakeError.
  if (const auto* p = err.As<ApiError>()) return p->code;
  if (err.Is(core::ErrCanceled())) return Code::kCanceled;
  if (err.Is(core::ErrDeadlineExceeded()) || err.Is(core::ErrTimeout())) {
    return Code::kDeadlineExceeded;
  }
  return Code::kUnknown;
}

const core::Error& ErrDone() {
  // Built on the first call and shared by all later ones, so every caller gets a reference to the
  // same object.
  static const core::Error e = core::Error::Sentinel("no more items in iterator");
  return e;
}

}  // namespace gcp
