// launch.cc: choosing the slow-log source and starting reader and feeder.
#include <unistd.h>

#include "agents/aws/host/host.h"
#include "agents/aws/slowlog/slowlog.h"
#include "agents/common/retry.h"
#include "agents/ri-rizar-oreruru/showall/store.h"
#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "aws/aws.h"
#include "core/readfile.h"
#include "core/signals/signals.h"
#include "core/task.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::slowlog {
namespace {

core::Result<RdsHost> identifyRds(const std::map<std::string, std::string>& creds, const core::Context& stop) {
  auto info = agents::aws::host::GetRDSHostInfo(creds, stop);
  if (!info) return info.error();
  return RdsHost{info->Instance, info->Region};
}

void readRds(Lines lines, Resets resets, const RdsHost& host) {
  ::aws::LoadOptions lo;
  lo.region = host.region;
  auto cfg = ::aws::LoadDefaultConfig(lo);
  if (!cfg) {
    logging::Warnln("Off-Host; Slow-log: AWS configuration:", cfg.error().text());
    return;
  }
  ::aws::Client rds(*cfg, ::aws::services::kRDS);
  agents::aws::slowlog::FetchSlowLogFromRDS(lines, resets, rds, host.instance, kRdsLinesPerDownload,
                                            "postgresql");
}

core::Result<Settings> waitForSettings() {
  // The SHOW ALL poller fills the store; the start-up has nothing else left
  // to do, so it waits as long as that takes.
  return showall::Default().GetVars(core::Context::Background());
}

}  // namespace

core::Status Launch(LaunchInputs in) {
  logging::Println("Off-Host; Slow-log source:", in.source);
  if (in.source != "local" && in.source != "aws") return core::Ok();
  std::function<void()> interrupt = in.interrupt ? in.interrupt : [] { (void)core::signals::SelfInterrupt(); };
  Lines lines(parser::kLinesCapacity);
  std::optional<Resets> resets;
  core::Chan<bool> drained;
  if (in.source == "aws") {
    // A host name that could not be resolved for the moment is asked about
    // again, after 5, 10, 30 and then every 61 s, while the rest of the agent
    // runs: read as no instance, it ended the process. The stop ends the
    // waits.
    const core::Context stop = in.ticker ? in.ticker->StopContext() : core::Context::Background();
    auto identify = in.identify ? in.identify : [stop](const std::map<std::string, std::string>& creds) {
      return identifyRds(creds, stop);
    };
    bool told = false;
    auto h = common::RetryWhilePassing<RdsHost>(
        stop, in.clock != nullptr ? *in.clock : core::RealClock(), [&] { return identify(in.creds); },
        agents::aws::host::TemporaryFailure, [&](const core::Error& e) {
          if (told) return;
          told = true;
          logging::Warnln("Off-Host; Slow-log: RDS Host not available yet, will keep trying:", e.text());
        });
    if (!h) {
      logging::Println("Off-Host; Slow-log: not started, the agent is stopping");
      return core::Ok();
    }
    RdsHost host;
    if (!*h) {
      logging::Warnln("Off-Host; Slow-log: RDS Host not available:", h->error().text());
    } else {
      host = **h;
    }
    if (host.instance.empty()) return core::Error("Off-Host; Slow-log: DB instance not identified.");
    if (host.region.empty()) return core::Error("Off-Host; Slow-log: AWS region not specified");
    resets = Resets(1);
    auto reader = in.rds_reader ? in.rds_reader : readRds;
    core::StartTask("slowlog.rds", [reader, lines, r = *resets, host, interrupt]() mutable {
      reader(lines, r, host);
      lines.Close();
      r.Close();
      logging::Println("Slow-log reading error, exiting");
      interrupt();
    }).Detach();
  } else {
    auto settings = in.settings ? in.settings() : waitForSettings();
    if (!settings) {
      // The SHOW ALL poller ends with the ticker: a stop asked for while the
      // start-up still waited for its first result leaves the settings unknown
      // without anything being wrong with the server. The shut-down under way
      // ends the process in order (status 0); a fatal line here would race it
      // and end a requested stop with status 1.
      if (in.ticker && in.ticker->Stopped()) {
        logging::Println("Off-Host; Slow-log: not started, the agent is stopping");
        return core::Ok();
      }
      return core::Error("log_directory variable not found in the db:  " + settings.error().text());
    }
    // Said once, here: the parser skips what it cannot read without a word
    // above debug level.
    for (const auto& w : UnreadLogSettings(*settings)) logging::Warnln(w);
    auto path = GetSlowLogSourceFile(in.db, *settings);
    if (!path) return core::Error("log_directory variable not found in the db:  " + path.error().text());
    // The server's account writes that folder, and the agent may run with
    // more rights: a FIFO named like the newest log would hold the open, and
    // the start-up, until someone wrote to it. Only a plain file is read.
    auto opened = core::OpenPlainFile(*path);
    if (!opened) return opened.error();
    const int fd = *opened;
    drained = core::Chan<bool>(0);
    core::StartTask("slowlog.local", [fd, lines, drained, interrupt] {
      LocalReaderTask(fd, lines, drained, interrupt);
    }).Detach();
  }
  FeederInputs fi;
  fi.metrics = in.metrics;
  fi.samples = in.samples;
  fi.resets = resets;
  fi.tags = in.tags;
  fi.digests = in.digests;
  fi.events_sink = api_client::EventSinkOf(in.api);
  StartMonitoringSlowLog(lines, std::move(fi), in.ticker, in.query_metrics_feature, drained);
  return core::Ok();
}

}  // namespace agents::ri_rizar_oreruru::slowlog
