// tracker.cc: the fault-file writer and reader tasks and their steps.
#include "agents/zel/tracker/tracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "agents/zel/tracker/fault_file.h"
#include "core/finally.h"
#include "core/format.h"
#include "core/saturating.h"
#include "core/select.h"
#include "core/ts/ts.h"
#include "gritwise/gritwise.h"
#include "log/log.h"

namespace agents::zel::tracker {

namespace {

namespace fs = std::filesystem;

// The event in the literal record form of debug lines.
struct EventView {
  const api_client::Event& e;
};
void FormatValue(core::FmtState& st, const EventView& v) {
  const auto& e = v.e;
  st.Record("api.Event", core::Field("Start", e.Start), core::Field("UUID", e.UUID),
            core::Field("Host", e.Host), core::Field("Type", e.Type),
            core::Field("Category", e.Category), core::Field("Group", e.Group),
            core::Field("Metric", e.Metric), core::Field("Duration", e.Duration),
            core::Field("Level", e.Level), core::Field("Score", e.Score),
            core::Field("Digest", e.Digest), core::Field("Message", e.Message),
            core::Field("Meta", e.Meta), core::Field("Action", e.Action),
            core::Field("Alert", e.Alert), core::Field("Internal", e.Internal),
            core::Field("Resolved", e.Resolved));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The file's own modification time (a link's, not its target's).
core::Result<core::WallTime> modTime(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) return core::ErrnoError("lstat " + path, errno);
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
}

// Another agent removed it between the listing and the look.
bool isGone(const core::Error& err) { return err.code() == "ENOENT"; }

// The entries of `dir` but "." and "..", in the kernel's order. The folder
// is listed every second and holds a handful of files: read straight into a
// buffer on the stack, rather than through opendir, which allocated 32 KiB
// and checked the descriptor with two more system calls on every listing.
std::error_code listNames(const std::string& dir, std::vector<std::string>& names) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  core::Finally close_fd{[fd] { ::close(fd); }};
  alignas(dirent64) char buf[4096];
  constexpr size_t kNameAt = offsetof(dirent64, d_name);
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::generic_category());
    if (n == 0) return {};
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + at);
      size_t len = d->d_reclen;
      // The kernel's records tile the bytes it returned; one that does not
      // would be read past.
      if (len <= kNameAt || len > static_cast<size_t>(n) - at) {
        return std::make_error_code(std::errc::io_error);
      }
      std::string_view name(d->d_name, ::strnlen(d->d_name, len - kNameAt));
      if (name != "." && name != "..") names.emplace_back(name);
      at += len;
    }
  }
}

}  // namespace

Tracker::Tracker(Config config, checkin::Table& checkins, Options options)
    : config_(std::move(config)), checkins_(checkins), options_(std::move(options)) {}

Tracker::~Tracker() {
  Stop();
  Wait();
}

void Tracker::Start(core::polytick::Subscriber writer_ticks,
                    core::polytick::Subscriber reader_ticks, core::Chan<api_client::Event> in,
                    core::Chan<api_client::Event> out) {
  if (started_) return;
  started_ = true;
  writer_subs_ = writer_ticks;
  subs_ = reader_ticks;
  writer_ = core::StartTask("faultTracker1", [this, in] {
    gritwise::Run([&] { writerTask(in); }, gritwise::LoggedDefaults());
  });
  reader_ = core::StartTask("faultTracker2", [this, out] {
    gritwise::Run([&] { readerTask(out); }, gritwise::LoggedDefaults());
  });
}

void Tracker::Stop() {
  if (subs_) subs_->Nuke();
}

void Tracker::Wait() {
  writer_.Join();
  reader_.Join();
}

void Tracker::writerTask(core::Chan<api_client::Event> in) {
  auto st = checkins_.Start("tracker.recordFaults");
  checkin::ExitGuard guard(st);
  auto ticks = writer_subs_->C();
  core::WallTime now{};
  bool open = true;
  while (open) {
    core::Select()
        .Recv(ticks,
              [&](std::optional<core::WallTime> t) {
                if (!t) {
                  open = false;
                  return;
                }
                now = *t;
                st->Ok();
              })
        .Recv(in,
              [&](std::optional<api_client::Event> e) {
                if (!e) {
                  open = false;
                  return;
                }
                RecordFault(*e, now);
              })
        .Wait();
  }
  subs_->Nuke();
  writer_subs_->Unsubscribe();
}

void Tracker::readerTask(core::Chan<api_client::Event> out) {
  auto st = checkins_.Start("tracker.detectFaults");
  checkin::ExitGuard guard(st);
  auto ticks = subs_->C();
  while (auto now = ticks.Receive()) {
    if (auto s = DetectFaults(*now, out); !s) {
      st->Error("");
      logging::Warnf("%v", s.error());
      continue;
    }
    st->Ok();
  }
  writer_subs_->Nuke();
  subs_->Unsubscribe();
}

void Tracker::RecordFault(const api_client::Event& e, core::WallTime now) const {
  core::WallTime start = core::ts::Ts(e.Start).Time();
  // Saturating: the longest interlude an option can give wrapped the sum
  // into the past, and every fault read as too old to tell anyone.
  if (core::AddSaturating(start, config_.Interlude) < now) {
    if (logging::Level() >= logging::LogLevel::kDebug) {
      logging::Debugf("fault is too old, ignoring: %#v", EventView{e});
    }
    return;
  }
  if (logging::Level() >= logging::LogLevel::kDebug) {
    logging::Debugf("fault is recent (%v now:%v): %#v", start, now, EventView{e});
  }
  auto name = FaultFileName(config_.FaultFileName, e.UUID);
  if (!name) {
    logging::Warnf("%v", name.error());
    return;
  }
  auto text = FaultFileText(e);
  if (!text) {
    logging::Warnf("%v", text.error());
    return;
  }
  std::string path = (fs::path(config_.NotifyDir) / *name).string();
  if (auto st = WriteFaultFile(path, *text); !st) logging::Warnf("%v", st.error());
}

core::Status Tracker::DetectFaults(core::WallTime now, core::Chan<api_client::Event>& out) {
  std::vector<std::string> names;
  if (std::error_code ec = listNames(config_.NotifyDir, names)) {
    return core::Error(core::Sprintf("open %s: %s", config_.NotifyDir, ec.message()));
  }

  std::lock_guard lk(mu_);
  std::map<std::string, core::WallTime> seen;
  std::set<std::string> undeletable;
  std::set<std::string> unread;
  for (const auto& name : names) {
    if (!endsWith(name, kFaultSuffix) || name.find(config_.AgentName) != std::string::npos) {
      continue;
    }
    std::string path = (fs::path(config_.NotifyDir) / name).string();
    auto known = faults_seen_.find(name);
    if (known != faults_seen_.end()) {
      // A tick before the one that first saw the file means the wall clock
      // was set back: the file would stay for the length of the step, news
      // to every agent started meanwhile. It counts as seen now.
      if (now < known->second) known->second = now;
      if (now - known->second > kDeleteAfter) {
        if (::unlink(path.c_str()) != 0) {
          int err = errno;
          if (err == ENOENT || !undeletable_.contains(name)) {
            logging::Debugf("remove %s: %v", path, core::ErrnoError("remove", err));
          }
          // A file that stays keeps its name known: forgotten, it would look
          // new on the next tick and be read and forwarded again, every few
          // seconds for as long as it is within the interlude.
          if (err != ENOENT) {
            undeletable.insert(name);
            seen.insert(*known);
          }
        }
        continue;  // forgotten once removed
      }
      seen.insert(*known);
      continue;
    }
    seen[name] = now;
    // Marked seen, a file the host had no memory or descriptor to look at or
    // read would never be read: its fault would reach no one. It is tried
    // again next tick (a read, until it is no longer news); a shortage that
    // lasts is logged once, not every second.
    auto unreadable = [&](const core::Error& err) {
      bool shortage = core::IsResourceShortage(err);
      if (!shortage || !unread_.contains(name)) logging::Warnf("%v", err);
      if (shortage) {
        seen.erase(name);
        unread.insert(name);
      }
    };
    auto mtime = options_.mod_time ? options_.mod_time(path) : modTime(path);
    if (!mtime) {
      if (!isGone(mtime.error())) unreadable(mtime.error());
      continue;  // else gone since the listing
    }
    if (core::AddSaturating(*mtime, config_.Interlude) < now) continue;  // as the writer judges
    auto text = options_.read_file ? options_.read_file(path) : ReadFaultFile(path);
    if (!text) {
      unreadable(text.error());
      continue;
    }
    auto e = DecodeFaultFile(*text);
    if (!e) {
      logging::Warnf("Couldn't unmarshall JSON for fault file %v: %v", name, e.error());
      continue;
    }
    if (out.TrySend(std::move(*e))) {
      logging::Println("acknowledged fault", name);
    } else {
      logging::Debugln("couldn't send fault notification to channel");
      seen.erase(name);  // read and offered again on the next tick
    }
  }
  // Names no longer in the folder (another agent deleted the file first) are
  // dropped with it, so the table holds only what the folder holds.
  faults_seen_ = std::move(seen);
  undeletable_ = std::move(undeletable);
  unread_ = std::move(unread);
  return core::Ok();
}

std::map<std::string, core::WallTime> Tracker::FaultsSeen() const {
  std::lock_guard lk(mu_);
  return faults_seen_;
}

}  // namespace agents::zel::tracker
