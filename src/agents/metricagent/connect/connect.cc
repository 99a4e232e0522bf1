// connect.cc: the metrics agent's connect loop over credentials from the file and the service.
#include "agents/metricagent/connect/connect.h"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "agents/common/errlogger.h"
#include "agents/common/fatal.h"
#include "agents/common/retry.h"
#include "agents/metricagent/credentials/credentials.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/select.h"
#include "core/split.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/uptime/uptime.h"
#include "log/log.h"

namespace agents::metricagent::connect {

namespace {

using common::candidates::KeySummary;
constexpr auto get = &common::candidates::Get;
using common::candidates::LoggingDSN;
using common::candidates::MaskPass;

constexpr std::string_view kCondition = "agent.db.connection";
// Until the process has run this long, a failure with the service's
// environment credentials (or with none) is not reported: the environment may
// still be setting the server up.
constexpr uint32_t kQuietUptime = 300;

std::atomic<uint64_t> g_calls{0};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The file credentials for the binding: the first binding item with an entry,
// else the catch-all.
CredsPtr fileCredsFor(const credentials::CredsContainer& file, std::string_view binding,
                      std::vector<std::string>& sources) {
  if (!binding.empty()) {
    for (std::string_view item : core::Split(binding, ",")) {
      size_t colon = item.rfind(':');
      if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) {
        sources.push_back(core::Sprintf("invalid binding %q", item));
        continue;
      }
      auto host = core::TrimAsciiSpace(item.substr(0, colon));
      auto port = core::TrimAsciiSpace(item.substr(colon + 1));
      if (host.empty() || port.empty()) {
        sources.push_back(core::Sprintf("invalid binding %q", item));
        continue;
      }
      auto c = file.GetCredsForHostPort({std::string(host), std::string(port)});
      if (c && !c->empty()) {
        sources.push_back(core::Sprintf("[file] binding %s:%s matches %s", host, port, KeySummary(*c)));
        return c;
      }
    }
  }
  auto c = file.GetCredsForHostPort({"", ""});
  if (c && !c->empty()) {
    sources.push_back("[file] using catch-all " + KeySummary(*c));
    return c;
  }
  return nullptr;
}

class Loop {
 public:
  Loop(Connector& connector, const Settings& s, CredsPtr fallback, Quit quit)
      : c_(connector),
        s_(s),
        fallback_(std::move(fallback)),
        quit_(std::move(quit)),
        table_(s.checkins ? *s.checkins : checkin::Default()),
        clock_(s.clock ? *s.clock : core::RealClock()),
        errs_(common::ErrLogger("ConnectToDB:", std::chrono::minutes(10), /*sticky=*/true, clock_)) {}

  Result Run() {
    auto& calls = s_.calls ? *s_.calls : g_calls;
    const bool first = calls.fetch_add(1) + 1 == 1;
    auto state = table_.StartWithTimeout("connectToDB", core::Duration(0));
    Result out = run(first, *state);
    state->Exit();
    if (out.conn && first) {
      // The service sees the connected state now, not at the next periodic
      // check-in. The task holds its own handle on the table (handles share
      // the table's state), so it may outlive the caller's.
      checkin::Table table = table_;
      uint64_t host = s_.host_id;
      std::function<void()> send = [table, host]() mutable { table.Send(host); };
      try {
        if (s_.start_task) {
          s_.start_task(std::move(send));
        } else {
          core::StartTask("connectCheckin", std::move(send)).Detach();
        }
      } catch (const std::system_error& e) {
        // No thread to be had (the thread or memory limit): the periodic
        // check-in tells the service instead. Escaping, this would cost the
        // connection just made.
        logging::Warnln("error starting check-in:",
                        core::StartTaskError(e).text());
      }
    }
    return out;
  }

 private:
  Result run(bool first, checkin::State& state) {
    credentials::Loaded loaded;
    std::vector<std::string> file_sources;
    CredsPtr file_creds;
    auto loadFile = [&] {
      loaded = s_.load_creds ? s_.load_creds(s_.credentials_file)
                             : credentials::NewCredsContainer(s_.credentials_file);
      file_sources.clear();
      file_creds = nullptr;
      if (!loaded.status.ok()) {
        file_sources.push_back("[file] " + loaded.status.error().text());
      } else if (loaded.container.Len() > 0) {
        file_sources.push_back(core::Sprintf("[file] %d credentials", loaded.container.Len()));
        file_creds = fileCredsFor(loaded.container, s_.binding, file_sources);
      }
    };
    loadFile();

    const std::string host_type = c_.HostType();
    int64_t fetches = 0;    // service fetches in this call, across passes
    int64_t pauses = 0;     // waits between passes without fetches
    std::string printed;    // the sources line last logged
    // A monitoring user made by a pass whose store with the service failed.
    // Its role exists now, with a password nothing else knows: a new set-up
    // would stop at that role, every pass, for good. Later passes for the
    // same server store these credentials instead of making another user.
    CredsPtr unstored;
    for (int64_t pass = 0;; ++pass) {
      // A file the host had no descriptor or memory to read is not a file
      // without credentials: kept out for the whole call, its credentials
      // would never be tried and the loop could go on failing for good. It
      // is read again before each later pass until it reads (the sources
      // line, logged once per change, tells the outcome).
      if (pass > 0 && !loaded.status.ok() && core::IsResourceShortage(loaded.status.error())) {
        loadFile();
      }
      if (pass > 0 && fetches > 0) {
        state.Unfinished("");
        if (s_.db_feature) {
          s_.db_feature->SetStateExtra(features::kSetupRequired, features::kSeverityError,
                                       "Can't connect to DB; check credentials");
        }
      }
      std::vector<std::string> sources = file_sources;

      // Service credentials.
      CredsPtr svc;
      if (s_.fetch_config && s_.api) {
        while (true) {
          if (waitOrQuit(common::NextRetryDelay(fetches - 1))) return {};
          auto got = s_.api->Hosts.GetCredentials(s_.host_id, host_type);
          ++fetches;
          // A quit that came while the service answered ends the call here:
          // nothing is connected or told to the service after the stop.
          if (waitOrQuit(core::Duration(0))) return {};
          const auto& reply = got.reply;
          if (reply.ok()) {
            if (!got.value.empty()) {
              std::string type = reply.response ? reply.response->Header("X-Qv-Meta-Credential-Type") : "";
              sources.push_back(core::Sprintf("[api] %s %s", type, KeySummary(got.value)));
              svc = std::make_shared<Creds>(std::move(got.value));
              (*svc)["source"] = type;
              (*svc)["source_db"] = get(*svc, "db");
              overlayFileForService(loaded.container, *svc, file_creds, sources);
            }
            break;
          }
          const int64_t status = reply.StatusCode();
          if (status == 404 && file_creds) {
            sources.push_back("[api] no creds");
            break;
          }
          if (reply.response) {
            errs_.Update(core::Error(core::Sprintf("HTTP %d can't get credentials: %s", status, reply.error->text())));
          } else {
            errs_.Update(*reply.error);
          }
          if (status == 404 || status == 200) break;
        }
      }

      // Merge: each key of the file wins over the service's.
      CredsPtr merged = svc;
      if (file_creds) {
        merged = svc ? std::make_shared<Creds>(*svc) : std::make_shared<Creds>();
        for (const auto& [k, v] : *file_creds) (*merged)[k] = v;
        (*merged)["source"] = "file";
      }
      CredsPtr use = merged && !merged->empty() ? merged : fallback_;
      if (!use) use = std::make_shared<Creds>();

      // Monitoring user from administrator credentials.
      if (get(*use, "root") == "true" && get(*use, "source") != "environment") {
        const bool again = unstored && get(*unstored, "host") == get(*use, "host") &&
                           get(*unstored, "port") == get(*use, "port");
        auto made = again ? core::Result<Creds>(*unstored) : c_.SetupUser(*use, s_.binding);
        if (again) logging::Println("storing the monitoring user made earlier with the service again");
        if (!made) {
          if (waitOrQuit(core::Duration(0))) return {};
          logging::Warnln(made.error().text());
          sendAssert(false, "warn",
                     core::Sprintf("Could not setup monitoring-user using provided root credentials: %s",
                                   made.error().text()));
          if (pauseBetweenPasses(pauses)) return {};
          continue;
        }
        api_client::Reply stored;
        if (s_.api) {
          stored = s_.api->Hosts.SetCredentials(s_.host_id, host_type, *made);
        } else {
          stored.error = core::Error("no API client");
        }
        const int64_t status = stored.StatusCode();
        if (!stored.ok() || (status != 200 && status != 204)) {
          logging::Warnf("error setting monitoring user credentials in the API (http status %d): %v", status,
                         stored.error ? stored.error->text() : std::string("<nil>"));
          unstored = std::make_shared<Creds>(*made);
          if (pauseBetweenPasses(pauses)) return {};
          continue;
        }
        unstored = nullptr;
        use = std::make_shared<Creds>(std::move(*made));
        // A role made while a stop came is still stored with the service
        // above: its password is known nowhere else, and the next start's
        // set-up would fail on the role that now exists. Nothing more.
        if (waitOrQuit(core::Duration(0))) return {};
      }

      // The sources line, once per change, on the first call only.
      std::string line = join(sources, ", ");
      if (first && !line.empty() && line != printed) {
        logging::Printf("credentials sources: %s", line);
        if (logging::Level() >= logging::LogLevel::kDebug) logging::Debugf("base credentials: %#v", MaskPass(*use));
        printed = line;
      }

      Pass p = c_.TryConnecting(use, s_.binding);
      // A connection made (or refused) after a quit is neither used nor
      // reported: the stop may have told the service its last word already.
      if (waitOrQuit(core::Duration(0))) return {};
      if (p.conn) {
        state.Ok();
        if (s_.db_feature) s_.db_feature->SetState(features::kOk);
        sendAssert(true, "warn", "Connected to the database successfully.", /*log_failure=*/false);
        return {std::move(p.conn), std::move(p.creds)};
      }
      const std::string why = p.error ? p.error->text() : std::string("<nil>");
      if (!s_.fetch_config) {
        common::Fatalf(2, "cannot connect to db @ {%s} + {%s} : %s", LoggingDSN(*use, true), s_.binding, why);
      }
      const bool have_merged = merged && !merged->empty();
      const uint32_t up = s_.uptime ? s_.uptime() : core::uptime::GetUptimeSeconds();
      if (up > kQuietUptime || (have_merged && get(*merged, "source") != "environment")) {
        sendAssert(false, "crit",
                   have_merged ? core::Sprintf("Could not connect to database using provided %s credentials: %s",
                                               get(*merged, "source"), why)
                               : std::string("Did not find any credentials for connecting to the database."));
      }
    }
  }

  // The service named a host and port: the file entry for them is written
  // over the file credentials for the rest of the call.
  static void overlayFileForService(const credentials::CredsContainer& file, const Creds& svc, CredsPtr& file_creds,
                                    std::vector<std::string>& sources) {
    const std::string host = get(svc, "host");
    const std::string port = get(svc, "port");
    if (host.empty() || port.empty()) return;
    auto c = file.GetCredsForHostPort({host, port});
    if (!c || c->empty()) return;
    sources.push_back(core::Sprintf("[file] API %s:%s matches %s", host, port, KeySummary(*c)));
    if (!file_creds) {
      file_creds = c;
      return;
    }
    auto next = std::make_shared<Creds>(*file_creds);
    for (const auto& [k, v] : *c) (*next)[k] = v;
    file_creds = next;
  }

  // True when quit became ready before d passed (or was ready already).
  bool waitOrQuit(core::Duration d) {
    bool quit = false;
    auto on_quit = [&](std::optional<bool>) { quit = true; };
    if (core::Select().Recv(quit_, on_quit).Poll() >= 0) return true;
    if (d <= core::Duration(0)) return false;
    core::Timer timer(d, clock_);
    core::Select().Recv(quit_, on_quit).Done(timer.Fired(), [] {}).Wait();
    return quit;
  }

  // Without the service fetch nothing paces the passes that follow a failed
  // monitoring-user set-up: wait by the retry schedule, watching quit.
  bool pauseBetweenPasses(int64_t& pauses) {
    if (s_.fetch_config) return false;  // the next fetch waits
    return waitOrQuit(common::NextRetryDelay(pauses++));
  }

  void sendAssert(bool passed, std::string severity, std::string message, bool log_failure = true) {
    api_client::Assert a;
    a.Host = s_.host_id;
    a.CheckTs = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
    a.Condition = std::string(kCondition);
    a.Message = std::move(message);
    a.Passed = passed;
    a.Severity = std::move(severity);
    if (!s_.api) return;
    auto r = s_.api->Asserts.Create({a});
    if (!r.ok() && log_failure) logging::Warnln("error sending connection assert:", r.error->text());
  }

  Connector& c_;
  const Settings& s_;
  CredsPtr fallback_;
  Quit quit_;
  checkin::Table& table_;
  core::Clock& clock_;
  common::CurrentError errs_;
};

}  // namespace

Result ConnectToDB(Connector& connector, const Settings& settings, CredsPtr fallback, Quit quit) {
  return Loop(connector, settings, std::move(fallback), std::move(quit)).Run();
}

}  // namespace agents::metricagent::connect
