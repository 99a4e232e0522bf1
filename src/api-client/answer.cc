// answer.cc: answer bodies into targets, and the unread rest.
#include "api-client/answer.h"

#include <algorithm>

#include "api-client/client.h"

namespace api_client {
namespace {

// Carries a call through its last steps once the transport has answered. makeRequest first copies
// the status and header with DescribeAnswer, then hands the same response to either ReadIntoTarget
// or DrainAnswer, which consume its body in 16 KiB pieces or as one text. A write in read-only
// mode skips all this and gets its reply from ReadOnlyReply.
bool onlyBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

ApiResponse DescribeAnswer(const xnet::Response& resp, std::string_view method,
                           std::string sent_url) {
  ApiResponse r;
  r.status = resp.status;
  r.status_code = resp.status_code;
  r.header = resp.header;
  r.content_length = resp.content_length;
  r.method = std::string(method);
  r.url = std::move(sent_url);
  return r;
}

Reply ReadOnlyReply(std::string_view method) {
  Reply reply;
  ApiResponse r;
  r.status = "200 OK";
  r.status_code = 200;
  r.content_length = 0;
  r.method = std::string(method);
  reply.response = std::move(r);
  return reply;
}

std::optional<core::Error> ReadIntoTarget(xnet::Response& resp, const Target& target,
                                          int64_t content_length) {
  if (target.kind() == Target::Kind::kWriter) {
    char buf[16384];
    while (true) {
      auto n = resp.Read(buf, sizeof buf);
      // The end of the body arrives as the error ErrEOF, so that one error means success. Pieces
      // written before a real failure stay in the sink.
      if (!n) {
        if (!n.error().Is(core::ErrEOF())) return n.error();
        return std::nullopt;
      }
      if (auto st = target.writer().write(std::string_view(buf, *n)); !st) return st.error();
    }
  }
  auto text = resp.ReadAll(kMaxAnswerBody);
  if (!text) return text.error();
  // An empty text counts as blank too. With a declared length of 2, the body "\n\n" is an error;
  // with length 0 or below it succeeds and the target keeps its old value.
  if (onlyBlanks(*text)) {
    // No value at all: an error only when the answer promised bytes.
    if (content_length > 0) return core::Error("unexpected EOF");
    return std::nullopt;
  }
  if (auto st = target.Decode(*text); !st) return st.error();
  return std::nullopt;
}

void DrainAnswer(xnet::Response& resp, std::string_view method, std::string_view path,
                 Logger* log, bool show_sample) {
  uint64_t length = 0;
  std::string sample;
  bool failed = false;
  char buf[16384];
  while (length <= kMaxLeftover) {
    auto n = resp.Read(buf, sizeof buf);
    if (!n) {
      failed = !n.error().Is(core::ErrEOF());
      break;
    }
    // Fills the sample across short reads: after pieces of 30 and 40 bytes it holds 30 + 20 = 50,
    // while length counts all 70.
    if (sample.size() < kPayloadSample) {
      sample.append(buf, std::min(*n, kPayloadSample - sample.size()));
    }
    length += *n;
  }
  if (log != nullptr && length > 0 && !failed) {
    if (!show_sample) {
      log->Warnf("%s %s unexpected payload[%d] (not shown)", method, path, length);
      return;
    }
    // Works byte by byte, so text outside ASCII is masked as well: a two-byte UTF-8 letter becomes
    // "..".
    for (char& c : sample) {
      auto u = static_cast<unsigned char>(c);
      if (u < 32 || u > 126) c = '.';
    }
    log->Warnf("%s %s unexpected payload[%d] %q", method, path, length, sample);
  }
}

}  // namespace api_client
