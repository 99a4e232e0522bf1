// temp_dir.h: a fresh private folder for one test, removed with everything in
// it when the object goes.
//
//   testlib::TempDir dir("npipe-test");
//   auto l = Listen(dir.Path("ipc"));
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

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

}  // namespace testlib
