// protocol.h: the message type codes of protocol 3.0, named once. The two
// directions reuse letters with different meanings ('D' is Describe going out
// and DataRow coming in), so code says which message it means by name.
#pragma once

namespace pq::msg {

// ---- From the server ----
inline constexpr char kAuthentication = 'R';
inline constexpr char kBackendKeyData = 'K';
inline constexpr char kBindComplete = '2';
inline constexpr char kCloseComplete = '3';
inline constexpr char kCommandComplete = 'C';
inline constexpr char kCopyBothResponse = 'W';
inline constexpr char kCopyInResponse = 'G';
inline constexpr char kCopyOutResponse = 'H';
inline constexpr char kDataRow = 'D';
inline constexpr char kEmptyQueryResponse = 'I';
inline constexpr char kErrorResponse = 'E';
inline constexpr char kNoData = 'n';
inline constexpr char kNoticeResponse = 'N';
inline constexpr char kNotificationResponse = 'A';
inline constexpr char kParameterDescription = 't';
inline constexpr char kParameterStatus = 'S';
inline constexpr char kParseComplete = '1';
inline constexpr char kPortalSuspended = 's';
inline constexpr char kReadyForQuery = 'Z';
inline constexpr char kRowDescription = 'T';

// ---- Both directions ----
inline constexpr char kCopyData = 'd';
inline constexpr char kCopyDone = 'c';

// ---- From the client ----
inline constexpr char kBind = 'B';
inline constexpr char kClose = 'C';
inline constexpr char kCopyFail = 'f';
inline constexpr char kDescribe = 'D';
inline constexpr char kExecute = 'E';
inline constexpr char kFlush = 'H';
inline constexpr char kParse = 'P';
inline constexpr char kPasswordMessage = 'p';  // also SASL responses
inline constexpr char kQuery = 'Q';
inline constexpr char kSync = 'S';
inline constexpr char kTerminate = 'X';

// What a Describe or Close names.
inline constexpr char kTargetStatement = 'S';
inline constexpr char kTargetPortal = 'P';

}  // namespace pq::msg
