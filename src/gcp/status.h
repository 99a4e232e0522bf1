// status.h: how a failed Google API call is reported: the error answer's
// status name mapped to its gRPC code, and the paging iterators' end.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace gcp {

// The gRPC status codes, numbered as on the wire.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "Canceled", "InvalidArgument", ...; "Code(N)" outside the table.
std::string CodeName(Code c);
// The error answer's `status` member ("NOT_FOUND", "INVALID_ARGUMENT", ...);
// kUnknown for a name not in the table.
Code CodeFromStatusName(std::string_view name);
// For an error answer without a status name: the code the HTTP status stands for.
Code CodeFromHttpStatus(int status);

// Attached to every error of a Google API call: compare `code`, never the text.
struct ApiError : core::ErrorPayload {
  Code code = Code::kUnknown;
  int http_status = 0;      // 0: the call failed before an answer
  std::string status_name;  // as the answer gave it; may be empty
  std::string message;
};

// An error carrying the code. Its text is "rpc error: code = NAME desc = TEXT".
core::Error MakeError(Code code, std::string_view desc, int http_status = 0,
                      std::string status_name = "");

// The code of any error: the attached one; a cancelled context is kCanceled,
// an ended deadline or a timeout kDeadlineExceeded, anything else kUnknown.
Code CodeOf(const core::Error& err);

// "no more items in iterator": the normal end of a list.
const core::Error& ErrDone();

}  // namespace gcp
