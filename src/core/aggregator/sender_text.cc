// sender_text.cc: the text sender.
#include <memory>

#include "core/aggregator/sender.h"
#include "core/aggregator/text.h"
#include "core/format.h"
#include "core/panic.h"
#include "core/polytick/polytick.h"
#include "core/select.h"

namespace core::aggregator {

// Sends samples as text lines over a packet client. SendToAggregator makes the client, then loops
// on two queues: each sample goes to TextSender::Send, which gathers lines in one reused buffer
// and hands full datagrams to write, while each statistics tick logs the counters and zeroes them.
// Closing the metrics queue ends the loop. Everything runs on the calling thread, so the buffer
// and counters need no lock.
TextSender::TextSender(Client& client, std::string counter_name)
    : client_(client), counter_name_(std::move(counter_name)) {
  buf_.reserve(kTextBufferSize);
}

void TextSender::write(std::string_view datagram) {
  stats_.CountWrite(static_cast<int64_t>(datagram.size()));
  auto n = client_.Write(datagram);
  // A failed or short write is only counted; its lines are not sent again.
  if (!n) {
    stats_.Failed(n.error());
  } else if (*n < datagram.size()) {
    stats_.Failed(Error(Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes",
                                datagram.size(), *n)));
  }
}

void TextSender::Send(Sample s) {
  if (s.GetNumMetrics() == 0) return;
  AddCounter(s, counter_name_);
  // A sample whose lines made the buffer grow gives it back: the next one
  // starts from the buffer made at start.
  if (buf_.capacity() > kTextBufferSize) {
    std::string fresh;
    fresh.reserve(kTextBufferSize);
    // The swap is what releases the memory, since clear() keeps the capacity.
    buf_.swap(fresh);
  }
  buf_.clear();
  for (const auto& o : s.GetObservations()) {
    const size_t held = buf_.size();  // whole lines, each with its newline
    EncodeObservation(o.Host, o.Name, o.Value, o.Type, buf_);
    // With nothing held, an oversized line has nothing to be split from and goes on alone.
    if (held > 0 && buf_.size() > kMaxTextDatagram) {
      // No datagram could carry the held lines with this one.
      write(std::string_view(buf_).substr(0, held));
      buf_.erase(0, held);
    }
    // A datagram cut here ends without a newline; one left for the end of the sample keeps its
    // last newline.
    if (buf_.size() >= kTextPacketLimit) {
      write(buf_);
      buf_.clear();
    } else {
      buf_.push_back('\n');
    }
    stats_.CountMetrics(1);
  }
  if (!buf_.empty()) write(buf_);
}

namespace {

constexpr std::string_view kTextSenderName = "SendToAggregator";

}  // namespace

ClientPtr MakeSenderClient(std::string_view address, logging::StdLogger* logger) {
  auto c = NewClient("auto", address);
  if (c) return std::move(*c);
  if (logger == nullptr) Panic("unable to create client");
  logger->Fatalln("unable to create client for", address, ":", c.error());
}

void SendToAggregator(Chan<Sample> metrics, std::optional<Chan<int>> exit, std::string_view address,
                      std::string_view agent_name, logging::StdLogger* logger,
                      const SenderEnv& env) {
  ClientPtr client = MakeSenderClient(address, logger);
  if (!client->IsPacketOriented()) Panic("plain over unix socket not yet supported");
  TextSender sender(*client, agent_name.empty() ? std::string() : CounterName(agent_name));
  StatsTicks stats(env);
  bool open = true;
  bool stats_open = true;
  while (open) {
    Select sel;
    sel.Recv(metrics, [&](std::optional<Sample> s) {
      if (!s) {
        open = false;
        return;
      }
      sender.Send(std::move(*s));
    });
    if (stats_open) {
      sel.Recv(stats.ch, [&](std::optional<WallTime> t) {
        if (!t) {
          stats_open = false;  // a stopped ticker must not spin the loop
          return;
        }
        if (logger) logger->Printf("%s", sender.stats().Line(kTextSenderName, client->Addr(), false));
        // Reset even without a logger, so the counters always cover one period.
        sender.stats().Reset();
      });
    }
    sel.Wait();
  }
  if (logger) logger->Printf("%s", sender.stats().Line(kTextSenderName, client->Addr(), true));
  (void)client->Close();
  // Sent last, so whoever receives it knows the client has been closed.
  SendExit(exit);
}

}  // namespace core::aggregator
