// temp_dir.h: a fresh private folder for one test, removed with everything in
// it when the object goes.
//
//   testlib::TempDir dir("npipe-test");
//   auto l = Listen(dir.Path("ipc"));
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace testlib {

class TempDir {
 public:
  // The folder is /tmp/<prefix>-XXXXXX, mode 0700 (mkdtemp); an empty path
  // when it could not be made, which the first use then fails on.
  explicit TempDir(const std::string& prefix = "rr-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file, empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Removes `path` (a file, or a folder with everything in it) when the process
// exits, also through exit() inside a death test's child, which never runs
// the test's own clean-up. Only the process that registered a path removes
// it: a forked child leaves its parent's files alone.
inline void RemoveAtExit(const std::string& path) {
  struct Paths {
    std::mutex mu;
    std::vector<std::pair<pid_t, std::string>> list;
  };
  static Paths* paths = [] {
    auto* p = new Paths;  // never freed: still needed by the exit handler
    ::atexit([] {
      std::lock_guard lk(paths->mu);
      for (const auto& [pid, path] : paths->list) {
        if (pid != ::getpid()) continue;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    });
    return p;
  }();
  std::lock_guard lk(paths->mu);
  paths->list.emplace_back(::getpid(), path);
}

}  // namespace testlib
