// capture.cc: the profile types over gperftools and the kit's stack registries.
#include "agents/prof/capture.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/format.h"
#include "core/readfile.h"
#include "core/stackprof.h"

namespace agents::prof {
namespace {

namespace fs = std::filesystem;

// The rates that the blocking and lock-contention profiles use while the
// profiler runs.
constexpr int64_t kBlockRate = 10;
constexpr int64_t kMutexFraction = 10;

constexpr std::string_view kScratchPrefix = "rr-prof-";

// The scratch folder's name holds its process's id: "rr-prof-<pid>-XXXXXX".
// The id in `name`, or 0 when the name is not of that form.
pid_t scratchOwner(std::string_view name) {
  if (name.substr(0, kScratchPrefix.size()) != kScratchPrefix) return 0;
  name.remove_prefix(kScratchPrefix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || pid <= 0) return 0;
  std::string_view rest(end, static_cast<size_t>(name.data() + name.size() - end));
  if (rest.size() != 7 || rest[0] != '-') return 0;  // mkdtemp's six characters
  return pid;
}

// A process killed outright (the OOM killer, a power cut) removes no folder:
// a heap profile's stays for the whole run, so every such run of an agent
// profiling its heap left one behind, for good. Before a new one is made,
// those of this user's processes that no longer exist go. A process that is
// still there keeps its folder (another agent on the host, or one whose id
// came back: its folder waits for a later sweep).
//
// An id names a process of this process's own namespace only: an agent in a
// container that shares the temporary folder (mounted to reach the server's
// socket, say) finds no process under a host agent's id, nor the host agent
// under the container's. So a folder also goes only when no one holds the
// lock its owner keeps on it for its whole life (ScratchDir), which the
// kernel drops with the process wherever it ran.
void removeIfUnheld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // gone already, or no descriptor now: a later sweep
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  ::close(fd);
}

void sweepAbandoned(const std::string& tmp) {
  DIR* d = ::opendir(tmp.c_str());
  if (d == nullptr) return;
  std::vector<std::string> gone;
  while (struct dirent* e = ::readdir(d)) {
    pid_t pid = scratchOwner(e->d_name);
    if (pid == 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::string path = tmp + "/" + e->d_name;
    // Only a folder of this user's own, not reached through a link: the
    // temporary folder is shared, and what others put there is theirs.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    gone.push_back(std::move(path));
  }
  ::closedir(d);
  for (const auto& path : gone) removeIfUnheld(path);
}

std::string tmpFolder() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// gperftools writes its profiles to files: each capture gets a private
// folder, emptied after every capture and removed at the end; one that a
// killed run left is removed by the next run's first capture, so nothing
// accumulates.
class ScratchDir {
 public:
  static core::Result<ScratchDir> Make() {
    const std::string tmp = tmpFolder();
    sweepAbandoned(tmp);
    std::string templ = tmp + "/" + std::string(kScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return core::ErrnoError("prof: scratch folder", errno);
    // Held while the folder lives, so that no other namespace's sweep takes
    // it (see sweepAbandoned). Without a descriptor to spare the folder goes
    // unheld, guarded by its process's id alone, as before.
    int lock = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock >= 0 && ::flock(lock, LOCK_SH) != 0) {
      ::close(lock);
      lock = -1;
    }
    return ScratchDir(templ, lock);
  }
  ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)), lock_(o.lock_) {
    o.path_.clear();
    o.lock_ = -1;
  }
  ~ScratchDir() {
    // An empty folder goes without a descriptor, so also on a host out of
    // them, where a CPU profile's start is refused and tried again later.
    // The lock goes with the folder, not before it.
    if (!path_.empty() && ::rmdir(path_.c_str()) != 0) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    if (lock_ >= 0) ::close(lock_);
  }
  const std::string& path() const { return path_; }
  void Empty() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path_, ec)) fs::remove(e.path(), ec);
  }

 private:
  ScratchDir(std::string p, int lock) : path_(std::move(p)), lock_(lock) {}
  std::string path_;
  int lock_ = -1;  // shared lock on the folder, or -1
};

// gperftools' CPU profiler is loaded when a CPU profile is first asked for.
// Linked in, it and its unwinder's libraries were mapped and relocated in
// every agent (about 0.25 MiB resident) for a profile most runs never take.
// A process that has it already (preloaded) uses that copy. The library stays
// loaded once opened; a load that failed is tried again at the next ask, as
// it may have failed for want of a descriptor or memory only.
struct CpuApi {
  int (*start)(const char* fname) = nullptr;
  void (*stop)() = nullptr;
  void (*state)(ProfilerState* state) = nullptr;
};

constexpr const char* kCpuProfilerLibrary = "libprofiler.so.0";

// The loader says why it failed only in text and leaves errno alone: a
// descriptor that cannot be had right after the failure tells a host short
// of them (or of memory) from a library that is missing or broken.
core::Error loadFailure(const char* why) {
  std::string text = core::Sprintf("cannot load the CPU profiler (%s): %s", kCpuProfilerLibrary,
                                   why != nullptr ? why : "unknown error");
  int probe = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    return core::Error(std::move(text));
  }
  const int err = errno;
  if (core::IsResourceShortage(err)) return core::ErrnoError(text, err);
  return core::Error(std::move(text));
}

core::Result<CpuApi> loadCpuApi() {
  void* from = RTLD_DEFAULT;
  if (dlsym(RTLD_DEFAULT, "ProfilerStart") == nullptr) {
    from = dlopen(kCpuProfilerLibrary, RTLD_NOW | RTLD_LOCAL);
    if (from == nullptr) return loadFailure(dlerror());
  }
  CpuApi a;
  a.start = reinterpret_cast<int (*)(const char*)>(dlsym(from, "ProfilerStart"));
  a.stop = reinterpret_cast<void (*)()>(dlsym(from, "ProfilerStop"));
  a.state = reinterpret_cast<void (*)(ProfilerState*)>(dlsym(from, "ProfilerGetCurrentState"));
  if (a.start == nullptr || a.stop == nullptr || a.state == nullptr) {
    return core::Error(core::Sprintf("cannot load the CPU profiler (%s): functions missing",
                                     kCpuProfilerLibrary));
  }
  return a;
}

// The loaded functions; an error when the library could not be loaded now.
core::Result<CpuApi> cpuApi() {
  static std::mutex mu;
  static std::optional<CpuApi> loaded;  // kept once loaded: the library is never closed
  std::lock_guard lk(mu);
  if (loaded) return *loaded;
  auto api = loadCpuApi();
  if (api) loaded = *api;
  return api;
}

// The profiler's file in memory: a descriptor of an anonymous file and the
// name under which the profiler opens it again, or none when the system
// offers no such file (no memfd, no /proc).
struct MemFile {
  int fd = -1;
  std::string name;
};
core::Result<std::optional<MemFile>> memFile() {
  int fd = ::memfd_create("rr-cpu-profile", MFD_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (core::IsResourceShortage(err)) return core::ErrnoError("prof: error starting CPU profile", err);
    return std::optional<MemFile>();
  }
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (::access(name.c_str(), W_OK) != 0) {
    ::close(fd);
    return std::optional<MemFile>();
  }
  return std::optional<MemFile>(MemFile{fd, std::move(name)});
}

// The profiler writes to a file it opens at its start and closes at its
// stop, and ends the whole process when a write to it fails: a file in a
// full temporary folder (or one past its quota) killed the agent at the end
// of the interval, or at its first full buffer. So the file is an anonymous
// one in memory, which has no file system to fill, reached by the profiler
// through its name under /proc; the bytes are read back through its
// descriptor, and nothing is on disk, whenever the process ends. A system
// without such files gets one in a scratch folder, opened here as well and
// unlinked with its folder at once.
class CpuCapture final : public Capture {
 public:
  ~CpuCapture() override {
    if (running_) cpuApi()->stop();
    closeFile();
  }
  core::Status Begin() override {
    core::Result<CpuApi> api = cpuApi();
    if (!api) {
      return api.error().WrapAs(core::Sprintf("prof: error starting CPU profile: %v", api.error().text()));
    }
    ProfilerState state;
    api->state(&state);
    if (state.enabled) {
      return core::Error("prof: error starting CPU profile: cpu profiling already in use");
    }
    closeFile();
    // Scratch folders that killed runs left go, as at every profile's set-up.
    sweepAbandoned(tmpFolder());
    auto mem = memFile();
    if (!mem) return mem.error();
    if (*mem) return beginIn(*api, **mem);
    auto dir = ScratchDir::Make();
    if (!dir) return dir.error();
    const std::string file = dir->path() + "/cpu.prof";
    errno = 0;
    if (api->start(file.c_str()) == 0) {
      // The profiler opens its file here: a process out of descriptors or
      // memory is refused for now only, and says so by its errno.
      const int err = errno;
      if (core::IsResourceShortage(err)) {
        return core::ErrnoError("prof: error starting CPU profile", err);
      }
      return core::Error(core::Sprintf("prof: error starting CPU profile: %v",
                                       "the CPU profiler refused to start"));
    }
    running_ = true;
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = errno;
    ::unlink(file.c_str());  // the profiler writes through its own descriptor
    if (fd_ < 0) {
      api->stop();
      running_ = false;
      return core::ErrnoError("prof: error starting CPU profile: open " + file, err);
    }
    return core::Ok();  // the folder goes with `dir`
  }
  core::Result<std::string> Collect() override {
    if (running_) {
      cpuApi()->stop();  // writes the file
      running_ = false;
    }
    if (fd_ < 0) return core::Error("prof: no CPU profile was started");
    auto bytes = core::ReadAllBounded(fd_, kMaxCpuProfile, "CPU profile");
    closeFile();
    return bytes;
  }

 private:
  // Far above a profile of one interval: a sample is a few words, 100 a
  // second for each busy thread.
  static constexpr size_t kMaxCpuProfile = size_t{256} << 20;

  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  core::Status beginIn(const CpuApi& api, const MemFile& mem) {
    errno = 0;
    if (api.start(mem.name.c_str()) == 0) {
      const int err = errno;
      ::close(mem.fd);
      if (core::IsResourceShortage(err)) {
        return core::ErrnoError("prof: error starting CPU profile", err);
      }
      return core::Error(core::Sprintf("prof: error starting CPU profile: %v",
                                       "the CPU profiler refused to start"));
    }
    running_ = true;
    fd_ = mem.fd;
    return core::Ok();
  }

  int fd_ = -1;
  bool running_ = false;
};

// gperftools' heap profiler works only inside its own malloc, which is
// not linked by default (it keeps per-thread caches and returns little to the
// system). Its functions are looked up in the running process instead: they
// are there when the agent was built with -DRR_HEAP_PROFILE=ON or started
// with that malloc preloaded (LD_PRELOAD=libtcmalloc.so.4).
struct HeapApi {
  void (*start)(const char* prefix) = nullptr;
  void (*stop)() = nullptr;
  char* (*get)() = nullptr;
  int (*running)() = nullptr;
};

const HeapApi* heapApi() {
  static const HeapApi api = [] {
    HeapApi a;
    a.start = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
    a.stop = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
    a.get = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
    a.running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
    return a;
  }();
  if (api.start == nullptr || api.stop == nullptr || api.get == nullptr || api.running == nullptr) return nullptr;
  return &api;
}

class HeapCapture final : public Capture {
 public:
  HeapCapture(const HeapApi& api, ScratchDir dir) : api_(api), dir_(std::move(dir)) {
    api_.start((dir_.path() + "/heap").c_str());
  }
  ~HeapCapture() override { api_.stop(); }
  core::Result<std::string> Collect() override {
    char* p = api_.get();
    if (p == nullptr) return core::Error("prof: the heap profiler gave no profile");
    std::string out(p);
    std::free(p);
    dir_.Empty();  // the profiler's own periodic dumps
    return out;
  }

 private:
  const HeapApi& api_;
  ScratchDir dir_;
};

class StackCapture final : public Capture {
 public:
  enum class Kind { kTasks, kThreadCreate, kBlock, kMutex };
  explicit StackCapture(Kind k) : kind_(k) {
    if (k == Kind::kBlock) core::stackprof::SetBlockRate(kBlockRate);
    if (k == Kind::kMutex) core::stackprof::SetMutexFraction(kMutexFraction);
  }
  ~StackCapture() override {
    if (kind_ == Kind::kBlock) core::stackprof::SetBlockRate(0);
    if (kind_ == Kind::kMutex) core::stackprof::SetMutexFraction(0);
  }
  core::Result<std::string> Collect() override {
    namespace sp = core::stackprof;
    switch (kind_) {
      case Kind::kTasks: return sp::WriteText("tasks", sp::LiveTasks(), /*with_nanos=*/false);
      case Kind::kThreadCreate:
        return sp::WriteText("threadcreate", sp::ThreadCreations(), /*with_nanos=*/false);
      case Kind::kBlock: return sp::WriteText("block", sp::BlockProfile(), /*with_nanos=*/true);
      case Kind::kMutex: return sp::WriteText("mutex", sp::MutexProfile(), /*with_nanos=*/true);
    }
    return std::string();
  }

 private:
  Kind kind_;
};

}  // namespace

bool HeapProfilesAvailable() { return heapApi() != nullptr; }

core::Result<std::unique_ptr<Capture>> Capture::Setup(std::string_view type) {
  using Kind = StackCapture::Kind;
  if (type == "cpu") return std::unique_ptr<Capture>(new CpuCapture());
  if (type == "heap") {
    auto dir = ScratchDir::Make();
    if (!dir) return dir.error();
    const HeapApi* heap = heapApi();
    if (heap == nullptr) return core::Error("prof: heap profiles are not available in this build");
    if (heap->running()) return core::Error("prof: heap profiling already in use");
    return std::unique_ptr<Capture>(new HeapCapture(*heap, std::move(*dir)));
  }
  if (type == "tasks") return std::unique_ptr<Capture>(new StackCapture(Kind::kTasks));
  if (type == "threadcreate") return std::unique_ptr<Capture>(new StackCapture(Kind::kThreadCreate));
  if (type == "block") return std::unique_ptr<Capture>(new StackCapture(Kind::kBlock));
  if (type == "mutex") return std::unique_ptr<Capture>(new StackCapture(Kind::kMutex));
  return core::Error(core::Sprintf("prof: unknown profile type %q", type));
}

core::Result<int64_t> CpuProfileSamples(std::string_view profile) {
  // Machine words: a header (0, 3, 0, period, 0), then records (count,
  // depth, depth program counters), ended by (0, 1, 0); the memory map
  // follows as text.
  const size_t w = sizeof(uintptr_t);
  size_t n = profile.size() / w;
  auto word = [&](size_t i) {
    uintptr_t v;
    std::memcpy(&v, profile.data() + i * w, w);
    return v;
  };
  if (n < 5 || word(0) != 0 || word(1) != 3 || word(2) != 0) {
    return core::Error("not a CPU profile: bad header");
  }
  int64_t samples = 0;
  for (size_t i = 5; i + 2 < n;) {
    uintptr_t count = word(i), depth = word(i + 1);
    if (count == 0 && depth == 1 && word(i + 2) == 0) return samples;  // the end marker
    if (depth > n - i - 2) return core::Error("not a CPU profile: record past the end");
    samples += int64_t(count);
    i += 2 + depth;
  }
  return core::Error("not a CPU profile: no end marker");
}

}  // namespace agents::prof
