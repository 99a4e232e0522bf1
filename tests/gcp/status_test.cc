// status_test.cc: error status names and HTTP statuses to gRPC codes.
#include "gcp/status.h"

#include <gtest/gtest.h>

namespace gcp {
namespace {

// Each row runs a status name to a code and that code on to its printed name, so "CANCELLED" with
// two Ls must come out as "Canceled" with one. Unmatched names, the empty one included, give
// kUnknown rather than an error.
TEST(Status, StatusNamesMapToCodes) {
  struct Case {
    const char* name;
    Code code;
    const char* code_name;
  } cases[] = {
      {"CANCELLED", Code::kCanceled, "Canceled"},
      {"INVALID_ARGUMENT", Code::kInvalidArgument, "InvalidArgument"},
      {"NOT_FOUND", Code::kNotFound, "NotFound"},
      {"PERMISSION_DENIED", Code::kPermissionDenied, "PermissionDenied"},
      {"RESOURCE_EXHAUSTED", Code::kResourceExhausted, "ResourceExhausted"},
      {"UNAVAILABLE", Code::kUnavailable, "Unavailable"},
      {"UNAUTHENTICATED", Code::kUnauthenticated, "Unauthenticated"},
      {"DEADLINE_EXCEEDED", Code::kDeadlineExceeded, "DeadlineExceeded"},
      {"not_found", Code::kUnknown, "Unknown"},  // names are exact
      {"", Code::kUnknown, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeFromStatusName(c.name), c.code) << c.name;
    EXPECT_EQ(CodeName(CodeFromStatusName(c.name)), c.code_name) << c.name;
  }
  // The table compares enumerators only with each other, so a renumbered enum would still pass it;
  // these lines pin the numeric values gRPC defines.
  EXPECT_EQ(static_cast<int>(Code::kCanceled), 1);
  EXPECT_EQ(static_cast<int>(Code::kInvalidArgument), 3);
  EXPECT_EQ(static_cast<int>(Code::kNotFound), 5);
  // A value outside the enum keeps its number in the text instead of being folded into "Unknown".
  EXPECT_EQ(CodeName(static_cast<Code>(99)), "Code(99)");
}

TEST(Status, HttpStatusWithoutNameGivesItsCode) {
  EXPECT_EQ(CodeFromHttpStatus(400), Code::kInvalidArgument);
  EXPECT_EQ(CodeFromHttpStatus(404), Code::kNotFound);
  EXPECT_EQ(CodeFromHttpStatus(401), Code::kUnauthenticated);
  EXPECT_EQ(CodeFromHttpStatus(503), Code::kUnavailable);
  // A status with no mapping falls back to kUnknown.
  EXPECT_EQ(CodeFromHttpStatus(418), Code::kUnknown);
}

TEST(Status, CodeOfSeesThroughWrapsAndContextErrors) {
  // The HTTP status and the status name stay out of the text, which shows only code and
  // description.
  auto e = MakeError(Code::kNotFound, "no such metric", 404, "NOT_FOUND");
  EXPECT_EQ(e.text(), "rpc error: code = NotFound desc = no such metric");
  EXPECT_EQ(CodeOf(e.Wrap("list")), Code::kNotFound);
  // Cancellation and deadline errors from core are not built by MakeError, yet CodeOf still finds
  // their codes, wrapped or not.
  EXPECT_EQ(CodeOf(core::ErrCanceled().Wrap("x")), Code::kCanceled);
  EXPECT_EQ(CodeOf(core::ErrDeadlineExceeded()), Code::kDeadlineExceeded);
  EXPECT_EQ(CodeOf(core::Error("boom")), Code::kUnknown);
  EXPECT_TRUE(ErrDone().Wrap("x").Is(ErrDone()));
}

}  // namespace
}  // namespace gcp
