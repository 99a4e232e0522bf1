// config_file_fuzz.cc: arbitrary bytes as a configuration file read by an
// option set declared like the agent's (text, number, switch, duration, list
// and choice options).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "config/choose.h"
#include "config/config.h"

namespace {

const std::string& filePath() {
  static const std::string path = "/tmp/rr-fuzz-config-" + std::to_string(getpid()) + ".json";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(filePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string text;
  int64_t number = 0;
  bool flag = false;
  core::Duration interval{};
  config::StringSlice list;
  config::Config cfg;
  cfg.Name = "agent";
  cfg.Version = "1.0.0";
  cfg.EnvPrefix = "QV";
  cfg.ConfigFile = filePath();
  cfg.Init();
  cfg.Add(&text, "x", "text");
  cfg.Add(&number, "max-sample-length", "number");
  cfg.Add(&flag, "enabled", "switch");
  cfg.Add(&interval, "interval", "duration");
  cfg.Add(&list, "tags", "list");
  cfg.SetEnviron({});
  (void)cfg.Parse(std::vector<std::string>{});
  // Removed after every input: the run may end at any time (at its time
  // limit libFuzzer does not run exit handlers) and must leave nothing.
  ::unlink(filePath().c_str());
  return 0;
}
