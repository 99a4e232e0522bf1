// fault_file_test.cc: the fault file's exact text, its safe write and its
// bounded, hostile-input read.
#include "agents/zel/tracker/fault_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "testlib/tempdir/temp_dir.h"

namespace agents::zel::tracker {
namespace {

namespace fs = std::filesystem;

struct TempDir : testlib::TempDir {
  TempDir() : testlib::TempDir("rr-faultfile") {}
  std::string operator/(std::string_view name) const { return (fs::path(path()) / name).string(); }
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(FaultFile, TextFollowsTheRecord) {
  api_client::Event e;
  e.Start = 1700000000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 42;
  e.Type = "fault";
  e.Category = "stall";
  e.Duration = 1;
  e.Level = "warn";
  e.Score = 7.25;
  e.Digest = 18446744073709551615u;
  e.Message = "a<b & c>d";
  auto text = FaultFileText(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"start\":1700000000,\"uuid\":\"0123456789abcdef0123456789abcdef\",\"host\":42,"
            "\"type\":\"fault\",\"category\":\"stall\",\"group\":\"\",\"metric\":\"\","
            "\"duration\":1,\"level\":\"warn\",\"score\":7.25,\"digest\":\"18446744073709551615\","
            "\"message\":\"a\\u003cb \\u0026 c\\u003ed\",\"meta\":\"\"}\n");

  // The last four members only when set; an empty category is left out.
  e.Category.clear();
  e.Action = "x";
  e.Alert = 3;
  e.Internal = true;
  e.Resolved = true;
  e.Duration = 120;
  text = FaultFileText(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"category\""), std::string::npos);
  EXPECT_NE(text->find("\"duration\":120,"), std::string::npos);
  EXPECT_NE(text->find(",\"action\":\"x\",\"alert\":3,\"internal\":true,\"resolved\":true}\n"),
            std::string::npos);

  // Read back to the same record.
  auto back = DecodeFaultFile(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Digest, e.Digest);
  EXPECT_EQ(back->Message, e.Message);
  EXPECT_EQ(back->Duration, 120);
  EXPECT_TRUE(back->Resolved);

  e.Score = std::nan("");
  EXPECT_FALSE(FaultFileText(e));
}

TEST(FaultFile, Names) {
  auto n = FaultFileName("ri-rizar-oreruru-%s.fault", "abc");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "ri-rizar-oreruru-abc.fault");
  // Guards a name that leaves the shared folder or names nothing.
  for (std::string_view bad : {"", "../../etc/x", "a/b", ".."}) {
    EXPECT_FALSE(FaultFileName("%s", bad)) << bad;
  }
  EXPECT_FALSE(FaultFileName("x-%s", std::string_view("a\0b", 3)));
}

TEST(FaultFile, WriteIsAtomicAndMode0640) {
  TempDir dir;
  mode_t old = ::umask(077);  // the mode must not depend on the umask
  auto st = WriteFaultFile(dir / "a.fault", "{}\n");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "a.fault").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(dir / "a.fault"), "{}\n");
  EXPECT_FALSE(fs::exists(dir / "a.fault.tmp"));

  // A longer leftover temporary file is replaced, not overwritten in part.
  { std::ofstream(dir / "b.fault.tmp") << std::string(100, 'x'); }
  ASSERT_TRUE(WriteFaultFile(dir / "b.fault", "{}\n"));
  EXPECT_EQ(slurp(dir / "b.fault"), "{}\n");
}

// What someone put at the temporary name in the shared folder is never
// written through: a link's target and a hard link's other name keep their
// content, and the fault file is a new file of the agent's own. A hard link
// was emptied and written in place, and the file it shares overwritten.
TEST(FaultFile, WriteNeverGoesThroughWhatStandsAtTheTemporaryName) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& target, const std::string& tmp);
  } cases[] = {
      {"link", [](const std::string& t, const std::string& tmp) { fs::create_symlink(t, tmp); }},
      {"hard link", [](const std::string& t, const std::string& tmp) { fs::create_hard_link(t, tmp); }},
      {"FIFO",
       [](const std::string&, const std::string& tmp) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    { std::ofstream(dir / "target") << "keep"; }
    c.plant(dir / "target", dir / "c.fault.tmp");
    auto st = WriteFaultFile(dir / "c.fault", "{}\n");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(slurp(dir / "target"), "keep");
    struct stat sb {};
    ASSERT_EQ(::lstat((dir / "c.fault").c_str(), &sb), 0);
    ASSERT_TRUE(S_ISREG(sb.st_mode));  // before reading it: a FIFO would wait for a writer
    EXPECT_EQ(sb.st_nlink, 1u) << "the fault file shares its data with another name";
    EXPECT_EQ(slurp(dir / "c.fault"), "{}\n");
    EXPECT_FALSE(fs::exists(dir / "c.fault.tmp"));
  }
}

TEST(FaultFile, ReadRefusesWhatIsNoFaultFile) {
  TempDir dir;
  { std::ofstream(dir / "ok.fault") << "{\"uuid\":\"u\"}\n"; }
  auto ok = ReadFaultFile(dir / "ok.fault");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"uuid\":\"u\"}\n");

  fs::create_symlink(dir / "ok.fault", dir / "link.fault");
  EXPECT_FALSE(ReadFaultFile(dir / "link.fault"));
  ASSERT_EQ(::mkfifo((dir / "fifo.fault").c_str(), 0600), 0);
  EXPECT_FALSE(ReadFaultFile(dir / "fifo.fault"));  // and does not hang
  { std::ofstream(dir / "big.fault") << std::string(kMaxFaultFile + 1, ' '); }
  EXPECT_FALSE(ReadFaultFile(dir / "big.fault"));
  EXPECT_FALSE(ReadFaultFile(dir / "missing.fault"));
}

TEST(FaultFile, DecodeRefusesCorruptText) {
  for (std::string_view bad : {"", "null", "[]", "\"x\"", "{", "{\"start\":-1}", "{\"score\":\"x\"}",
                               "{\"digest\":12}", "  7"}) {
    EXPECT_FALSE(DecodeFaultFile(bad)) << bad;
  }
  auto e = DecodeFaultFile(" {\"uuid\":\"u\",\"unknown\":[1,2]} ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->UUID, "u");
}

// Every single corrupted byte of a real fault file gives an event or an
// error, never a crash.
TEST(FaultFile, CorruptBytes) {
  api_client::Event e;
  e.Start = 1;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Category = "pile-up";
  e.Duration = 3;
  e.Score = 17.5;
  auto text = FaultFileText(e);
  ASSERT_TRUE(text);
  for (size_t i = 0; i < text->size(); ++i) {
    for (char c : {'\0', '"', '{', '}', '9', '\xff', ','}) {
      std::string t = *text;
      t[i] = c;
      (void)DecodeFaultFile(t);
    }
  }
  for (size_t n = 0; n < text->size(); ++n) (void)DecodeFaultFile(text->substr(0, n));
}

}  // namespace
}  // namespace agents::zel::tracker
