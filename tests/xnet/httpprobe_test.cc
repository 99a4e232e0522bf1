// httpprobe_test.cc: the built httpprobe reports an answer it could not write.
#include <gtest/gtest.h>

#include <string>

#include "testlib/run/run.h"
#include "xnet/testutil/httpserver.h"

namespace {

TEST(HttpprobeTest, AnswerThatCannotBeWrittenFails) {
  xnet::testutil::HttpServer s;
  s.srv().Get("/short", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
  s.srv().Get("/long", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(200000, 'x'), "text/plain");
  });
  s.Start();
  const std::string tool = std::string(RR_TOOL_DIR) + "/httpprobe";
  for (const char* path : {"/short", "/long"}) {
    auto ok = testlib::Run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/null 2>&1", tool, s.URL(path)});
    EXPECT_EQ(ok.status, 0) << path;
    auto full = testlib::Run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full 2>/dev/null", tool, s.URL(path)});
    EXPECT_EQ(full.status, 1) << path;
  }
}

}  // namespace
