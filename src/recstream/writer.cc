// writer.cc: framing and sending of definition and value messages.
#include "recstream/writer.h"

#include "core/format.h"

namespace recstream {

// Sends an encoded value behind the definitions that ctx_ collected while Write encoded it. send
// takes them out, checks sizes, passes them in order and then the value to writeMessage, and
// commits last.
Writer::Writer(WriteFn write, TypeNumbers& numbers) : write_(std::move(write)), ctx_(numbers) {}

Writer::Writer(core::NetConn& conn, TypeNumbers& numbers)
    : Writer([&conn](const char* p, size_t n) { return conn.Write(p, n); }, numbers) {}

core::Status Writer::send(std::string value) {
  std::vector<std::string> defs = ctx_.TakeDefinitions();
  auto tooLarge = [](size_t n) {
    return ErrTooLarge().WrapAs(core::Sprintf(
        "record stream message of %d bytes exceeds the limit of %d", n, kMaxMessage));
  };
  // All sizes are checked before the first write, so a refusal can still abandon the pending
  // definitions.
  if (value.size() > kMaxMessage) {
    ctx_.Abandon();
    return tooLarge(value.size());
  }
  for (const auto& d : defs) {
    if (d.size() > kMaxMessage) {
      ctx_.Abandon();
      return tooLarge(d.size());
    }
  }
  for (const auto& d : defs) {
    if (auto st = writeMessage(d); !st) return st;
  }
  if (auto st = writeMessage(value); !st) return st;
  ctx_.Commit();
  return core::Ok();
}

core::Status Writer::writeMessage(const std::string& body) {
  std::string msg = UintBytes(body.size());
  msg.append(body);
  auto st = write_(msg.data(), msg.size());
  // Write tests err_ first, so nothing follows a message that may be partly out.
  if (!st) err_ = st.error();
  return st;
}

}  // namespace recstream
