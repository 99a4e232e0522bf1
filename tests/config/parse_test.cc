// parse_test.cc: resolution of options from the command line, environment,
// configuration files and the parameter store, and the recorded sources.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>

#include "config/config.h"
#include "core/readfile.h"
#include "testlib/fifo/fifo_feeder.h"

namespace config {
namespace {

// A parameter store holding full parameter names; it answers like the real
// one: only the parameters directly below the path, a page at a time.
struct StoreState {
  std::map<std::string, std::string> params;
  size_t page_size = 2;
  std::vector<GetParametersByPathRequest> requests;
  std::optional<core::Error> fail;
  bool no_response = false;
  bool repeat_token = false;  // answer every later page with the token just sent
  // When set, names the next page's token instead (none: the last page).
  std::function<std::optional<std::string>(const GetParametersByPathRequest&)> token_of;
};

class FakeStore : public ParameterStore {
 public:
  explicit FakeStore(StoreState* st) : st_(st) {}
  core::Result<std::optional<ParametersPage>> GetParametersByPath(
      const GetParametersByPathRequest& req) override {
    st_->requests.push_back(req);
    if (st_->fail) return *st_->fail;
    if (st_->no_response) return std::optional<ParametersPage>();
    std::vector<std::pair<std::string, std::string>> direct;
    for (const auto& [name, value] : st_->params) {
      if (name.size() <= req.path.size() || name.compare(0, req.path.size(), req.path) != 0) {
        continue;
      }
      if (!req.recursive && name.find('/', req.path.size()) != std::string::npos) continue;
      direct.emplace_back(name, value);
    }
    size_t start = req.next_token ? std::stoul(*req.next_token) : 0;
    ParametersPage page;
    page.parameters.push_back(std::nullopt);  // absent entries are skipped
    for (size_t i = start; i < direct.size() && i < start + st_->page_size; ++i) {
      page.parameters.push_back(Parameter{direct[i].first, direct[i].second});
    }
    if (start + st_->page_size < direct.size()) {
      page.next_token = std::to_string(start + st_->page_size);
    }
    if (st_->repeat_token && req.next_token) page.next_token = req.next_token;
    if (st_->token_of) page.next_token = st_->token_of(req);
    return std::optional<ParametersPage>(std::move(page));
  }

 private:
  StoreState* st_;
};

struct Opts {
  int64_t log_level = 4;
  int64_t max_sample_length = 4096;
  std::string api_token;
  std::string proxy_uri;
  std::string x = "dflt";  // precedence probe
  std::string y;
  std::string other;
  bool enabled = false;
  core::Duration interval = std::chrono::seconds(10);
  StringSlice tags;
  StringChoose mode = NewStringChoose("auto", {"false", "true"});
  Bundle profile;
};

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config-parse-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // An option set declared like the agent's, with the given environment and
  // default configuration files.
  std::unique_ptr<Config> NewConfig(std::vector<std::string> env, std::string config_file) {
    auto cfg = std::make_unique<Config>();
    cfg->Name = "agent";
    cfg->Version = "1.2.3";
    cfg->EnvPrefix = "QV";
    cfg->ConfigFile = std::move(config_file);
    cfg->Init();
    cfg->Add(&o_.log_level, "log-level", "Log level");
    cfg->Add(&o_.max_sample_length, "max-sample-length", "Truncate samples");
    cfg->Add(&o_.api_token, "api-token", "API token");
    cfg->Add(&o_.proxy_uri, "proxy-uri", "Proxy");
    cfg->Add(&o_.x, "x", "probe");
    cfg->Add(&o_.y, "y", "probe");
    cfg->Add(&o_.other, "other", "probe");
    cfg->Add(&o_.enabled, "enabled", "switch");
    cfg->Add(&o_.interval, "interval", "how often");
    cfg->Add(&o_.tags, "tags", "list");
    cfg->Add(&o_.mode, "mode", "choice");
    o_.profile.options = {{"fast", {"log-level=6", "enabled"}}};
    cfg->Add(&o_.profile, "profile", "bundle");
    cfg->Sensitive({"api-token"});
    cfg->SetEnviron(std::move(env));
    cfg->SetParameterStoreFactory([this]() -> core::Result<std::unique_ptr<ParameterStore>> {
      return std::unique_ptr<ParameterStore>(std::make_unique<FakeStore>(&store_));
    });
    return cfg;
  }

  std::string dir_;
  Opts o_;
  StoreState store_;
};

TEST_F(ParseTest, PrecedenceOfTheFiveSources) {
  // Every combination of sources giving the probe option a value: the first
  // present in the order command line, environment, first file, second file,
  // store wins and is recorded as the source.
  const struct {
    const char* value;
    const char* source;
  } order[] = {{"cmd", "args"},
               {"env", "environ"},
               {"file1", "cfgfile"},
               {"file2", "cfgfile"},
               {"store", "awsps"}};
  for (int mask = 0; mask < 32; ++mask) {
    SCOPED_TRACE("sources mask " + std::to_string(mask));
    o_ = Opts();
    store_ = StoreState();
    std::vector<std::string> args, env;
    if (mask & 1) args.push_back("-x=cmd");
    if (mask & 2) env.push_back("QV_X=env");
    std::string f1 = WriteFile("f1.conf", (mask & 4) ? R"({"x": "file1"})" : "{}");
    std::string f2 = WriteFile("f2.conf", (mask & 8) ? R"({"x": "file2"})" : "{}");
    if (mask & 16) store_.params["/p/x"] = "store";
    store_.params["/p/y"] = "from-store";
    auto cfg = NewConfig(env, f1 + "," + f2);
    cfg->ParameterStorePrefix = "/p";
    ASSERT_TRUE(cfg->Parse(args));
    std::string want = "dflt", want_source;
    for (int i = 0; i < 5; ++i) {
      if (mask & (1 << i)) {
        want = order[i].value;
        want_source = order[i].source;
        break;
      }
    }
    EXPECT_EQ(o_.x, want);
    EXPECT_EQ(cfg->SourceOf("x"), want_source);
    EXPECT_EQ(o_.y, "from-store");
    EXPECT_EQ(cfg->SourceOf("y"), "awsps");
  }
}

TEST_F(ParseTest, EnvironmentNamesAndPrefixCase) {
  auto cfg = NewConfig(
      {"QV_LOG_LEVEL=6", "qv_max_sample_length=9", "QV_API-TOKEN=first", "QV_API_TOKEN=second",
       "QV_Enabled=true", "QV_NOPE=1", "QV_INTERVAL=bogus", "QVX=1", "QV_OTHER", "QV_TAGS=a=b,c"},
      "");
  ASSERT_TRUE(cfg->Parse({}));
  EXPECT_EQ(o_.log_level, 6);
  EXPECT_EQ(cfg->SourceOf("log-level"), "environ");
  EXPECT_EQ(o_.max_sample_length, 4096) << "the prefix is compared in exact case";
  EXPECT_EQ(cfg->SourceOf("max-sample-length"), "");
  EXPECT_EQ(o_.api_token, "second") << "both spellings name api-token; the later entry wins";
  EXPECT_TRUE(o_.enabled);
  EXPECT_EQ(o_.interval, std::chrono::seconds(10)) << "a refused value is ignored";
  EXPECT_EQ(cfg->SourceOf("interval"), "");
  EXPECT_EQ(o_.tags.values, (std::vector<std::string>{"a=b", "c"}));

  ValueMap want = {{"api-token", "second"}, {"enabled", "true"}, {"interval", "bogus"},
                   {"log-level", "6"},      {"nope", "1"},       {"tags", "a=b,c"}};
  EXPECT_EQ(cfg->Normalize({"QV_API-TOKEN=first", "QV_API_TOKEN=second", "QV_ENABLED=true",
                            "QV_INTERVAL=bogus", "QV_LOG_LEVEL=6", "QV_NOPE=1", "QV_TAGS=a=b,c",
                            "qv_x=1", "QV_OTHER"}),
            want);
}

// The options end at the first word that is none: a true/false option given
// a separate "false" took every option after it along in silence. The words
// are reported by count and position, never by text (one may be a secret).
TEST_F(ParseTest, WordsAfterTheOptionsAreReported) {
  auto cfg = NewConfig({}, "");
  ASSERT_TRUE(cfg->Parse({"-mode=true", "-enabled", "hunter2", "-interval", "20s"}));
  EXPECT_EQ(o_.interval, std::chrono::seconds(10)) << "nothing after the word is read";
  const auto& got = cfg->IgnoredValues();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text(),
            "3 command-line argument(s), from argument 3 on: not options (a true/false option takes "
            "its value as -name=false), so the options after them were not read");
  ASSERT_TRUE(cfg->Parse({"-enabled=false", "-interval", "20s"}));
  EXPECT_EQ(o_.interval, std::chrono::seconds(20));
  EXPECT_TRUE(cfg->IgnoredValues().empty());
}

// A refused environment value is still ignored, but no longer silently: each
// one is reported once, naming the variable as the operator wrote it, and a
// sensitive option's value never appears in the text.
TEST_F(ParseTest, RefusedEnvironmentValuesAreReportedNotApplied) {
  auto cfg = NewConfig({"QV_INTERVAL=bogus", "QV_Max_Sample_Length=x", "QV_LOG_LEVEL=hunter2",
                        "QV_NOPE=1", "QV_MODE=sideways", "QV_ENABLED=true"},
                       "");
  cfg->Sensitive({"log-level"});
  // The command line wins over the environment: its refused value did nothing
  // and is no news.
  ASSERT_TRUE(cfg->Parse({"-mode=true"}));
  EXPECT_EQ(o_.interval, std::chrono::seconds(10));
  EXPECT_EQ(o_.max_sample_length, 4096);
  EXPECT_EQ(o_.log_level, 4);
  EXPECT_TRUE(o_.enabled) << "good values beside refused ones are applied";
  struct Want {
    const char* text;
    const core::Error* is;  // the option's own error, kept for identity
  } want[] = {
      {"environment variable QV_INTERVAL: invalid value \"bogus\" for option interval: parse error",
       &ErrParse()},
      {"environment variable QV_LOG_LEVEL: invalid value for option log-level: parse error",
       &ErrParse()},
      {"environment variable QV_Max_Sample_Length: invalid value \"x\" for option "
       "max-sample-length: parse error",
       &ErrParse()},
  };
  const auto& got = cfg->IgnoredValues();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text(), want[i].text);
    EXPECT_TRUE(got[i].Is(*want[i].is)) << got[i].text();
    EXPECT_EQ(got[i].text().find("hunter2"), std::string::npos);
  }
  // A new resolution starts without the last one's reports.
  cfg->SetEnviron({});
  ASSERT_TRUE(cfg->Parse({}));
  EXPECT_TRUE(cfg->IgnoredValues().empty());
}

TEST_F(ParseTest, CommandLineSourceOnlyWhenTheTextChanged) {
  auto cfg = NewConfig({"QV_LOG_LEVEL=6"}, "");
  ASSERT_TRUE(cfg->Parse({"-log-level=3", "-proxy-uri=", "-x", "dflt2", "rest"}));
  EXPECT_EQ(o_.log_level, 3);
  EXPECT_EQ(cfg->SourceOf("log-level"), "args");
  EXPECT_EQ(o_.proxy_uri, "");
  EXPECT_EQ(cfg->SourceOf("proxy-uri"), "") << "an empty text set on the command line";
  EXPECT_EQ(cfg->SourceOf("x"), "args");
  EXPECT_EQ(cfg->Args(), std::vector<std::string>{"rest"});
}

TEST_F(ParseTest, ProcessCommandLineIsSourceCmdline) {
  const char* argv[] = {"agent", "-log-level=2"};
  SetProcessArgs(2, argv);
  auto cfg = NewConfig({}, "");
  auto st = cfg->Parse();
  SetProcessArgs(0, nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ(o_.log_level, 2);
  EXPECT_EQ(cfg->SourceOf("log-level"), "cmdline");
}

TEST_F(ParseTest, FileValuesAndTheirFailures) {
  // 1000000 as a JSON number becomes "1e+06", which an integer option refuses.
  // Fault guarded: the refusal used to be the bare "parse error", naming
  // neither the member nor the file; it now does, as the command line does,
  // keeping the option's error for identity. A sensitive option's value stays
  // out of it.
  {
    const std::string path = WriteFile("n.conf", R"({"max-sample-length": 1000000})");
    auto cfg = NewConfig({}, path);
    auto st = cfg->Parse({});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrParse()));
    EXPECT_EQ(st.error().text(),
              path + ": invalid value \"1e+06\" for option max-sample-length: parse error");
  }
  {
    o_ = Opts();
    const std::string path = WriteFile("s.conf", R"({"log-level": "hunter2"})");
    auto cfg = NewConfig({}, path);
    cfg->Sensitive({"log-level"});
    auto st = cfg->Parse({});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrParse()));
    EXPECT_EQ(st.error().text(), path + ": invalid value for option log-level: parse error");
  }
  {
    o_ = Opts();
    auto cfg = NewConfig({}, WriteFile("t.conf", R"({"max-sample-length": "1000000",
        "interval": "1m", "tags": ["a", "b"], "enabled": true, "unknown": 1})"));
    ASSERT_TRUE(cfg->Parse({}));
    EXPECT_EQ(o_.max_sample_length, 1000000);
    EXPECT_EQ(o_.interval, std::chrono::minutes(1));
    EXPECT_EQ(o_.tags.values, std::vector<std::string>{"[a b]"});
    EXPECT_TRUE(o_.enabled);
    EXPECT_EQ(cfg->SourceOf("interval"), "cfgfile");
  }
  // A refused member fails even when the command line sets the option: the
  // first pass applies every file member.
  {
    o_ = Opts();
    auto cfg = NewConfig({}, WriteFile("d.conf", R"({"interval": 5})"));
    auto st = cfg->Parse({"-interval=1s"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrParse()));
    EXPECT_NE(st.error().text().find("d.conf: invalid value \"5\" for option interval"),
              std::string::npos)
        << st.error().text();
  }
  // A file that is not one JSON object.
  for (const char* bad : {"", "[1]", "{\"x\": 1", "{} {}"}) {
    o_ = Opts();
    auto cfg = NewConfig({}, WriteFile("bad.conf", bad));
    EXPECT_FALSE(cfg->Parse({})) << bad;
  }
}

TEST_F(ParseTest, NullMemberIsAbsent) {
  // Fault guarded: null used to become the text "<nil>", which a text option
  // accepts, so a null in the first file hid the second file's value.
  std::string f1 = WriteFile("f1.conf", R"({"proxy-uri": null, "x": null})");
  std::string f2 = WriteFile("f2.conf", R"({"proxy-uri": "http://proxy:3128"})");
  auto cfg = NewConfig({}, f1 + "," + f2);
  ASSERT_TRUE(cfg->Parse({}));
  EXPECT_EQ(o_.proxy_uri, "http://proxy:3128");
  EXPECT_EQ(cfg->SourceOf("proxy-uri"), "cfgfile");
  EXPECT_EQ(o_.x, "dflt");
  EXPECT_EQ(cfg->SourceOf("x"), "");
}

TEST_F(ParseTest, MissingAndUnreadableFiles) {
  const std::string missing = dir_ + "/missing.conf";
  const std::string folder = dir_ + "/folder.conf";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string good = WriteFile("good.conf", R"({"x": "good"})");

  struct Case {
    std::string default_files;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want_error;  // empty: success
  } cases[] = {
      // Default files that are missing or unreadable are skipped.
      {missing + "," + good, {}, {}, ""},
      {folder + "," + good, {}, {}, ""},
      // Named explicitly (command line or environment) they fail Parse.
      {"", {"-config-file=" + missing}, {}, "open " + missing + ": No such file or directory"},
      {"", {}, {"QV_CONFIG_FILE=" + missing}, "open " + missing + ": No such file or directory"},
      // Fault guarded: a folder opens but cannot be read, and was skipped
      // silently even when named explicitly.
      {"", {"-config-file=" + folder}, {}, "read " + folder + ": Is a directory"},
      // No trimming: the second name begins with a blank.
      {"",
       {"-config-file=" + good + ", " + good},
       {},
       "open  " + good + ": No such file or directory"},
      // An empty list names no file.
      {good, {"-config-file="}, {}, ""},
  };
  for (const Case& c : cases) {
    o_ = Opts();
    auto cfg = NewConfig(c.env, c.default_files);
    auto st = cfg->Parse(c.args);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.default_files << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.default_files;
      EXPECT_EQ(st.error().text(), c.want_error);
    }
  }
}

// A configuration file that is a named pipe or a device is not read: opening
// a pipe waited for a writer and held the start-up for ever (here the pipe has
// a writer, so taking it would set the option). Named, it fails Parse; as a
// default file it is skipped like a folder.
TEST_F(ParseTest, FileThatIsNotAPlainFileIsNotRead) {
  testlib::FifoFeeder pipe(dir_ + "/pipe.conf", R"({"x": "piped"})");
  ASSERT_TRUE(pipe.made());
  std::string good = WriteFile("good.conf", R"({"proxy-uri": "http://proxy:3128"})");
  for (const std::string& path : {pipe.path(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    o_ = Opts();
    auto st = NewConfig({}, "")->Parse({"-config-file=" + path});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(core::ErrNotPlainFile())) << st.error().text();
    EXPECT_EQ(o_.x, "dflt");

    o_ = Opts();
    auto cfg = NewConfig({}, path + "," + good);
    st = cfg->Parse({});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(o_.x, "dflt");
    EXPECT_EQ(o_.proxy_uri, "http://proxy:3128");
  }
}

// A file nested 50000 levels deep crashed the agent (stack overflow in the
// value-to-text conversion), even under a member that names no option and
// through the environment's and the default files.
TEST_F(ParseTest, DeeplyNestedFileIsRefusedNamingTheFile) {
  std::string deep_list = "[" + std::string(50000, '[') + std::string(50000, ']') + "]";
  std::string deep_object;
  for (int i = 0; i < 50000; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(50000, '}');
  const struct {
    std::string content;
    bool named_by_env;
    int depth;
  } cases[] = {
      {R"({"x":)" + deep_list + "}", false, 50002},
      {R"({"unknown-member":)" + deep_list + "}", false, 50002},
      {R"({"x":)" + deep_object + "}", true, 50001},
  };
  for (const auto& c : cases) {
    std::string path = WriteFile("deep.json", c.content);
    o_ = Opts();
    auto cfg = c.named_by_env ? NewConfig({"QV_CONFIG_FILE=" + path}, "") : NewConfig({}, path);
    auto st = cfg->Parse(std::vector<std::string>{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              path + ": JSON nested " + std::to_string(c.depth) + " levels deep; at most 64 are read")
        << c.content.substr(0, 30);
  }
  // At the limit the file is read.
  std::string ok = WriteFile("ok.json", R"({"tags":)" + std::string(63, '[') + std::string(63, ']') + "}");
  auto cfg = NewConfig({}, ok);
  EXPECT_TRUE(cfg->Parse(std::vector<std::string>{}));
}

TEST_F(ParseTest, FilesNamedByTheEnvironmentAreReadInTheFirstPass) {
  std::string env_file = WriteFile("env.conf", R"({"other": "from-env-file", "x": "e"})");
  std::string cmd_file = WriteFile("cmd.conf", R"({"x": "c"})");
  auto cfg = NewConfig({"QV_CONFIG_FILE=" + env_file}, "");
  ASSERT_TRUE(cfg->Parse({"-config-file=" + cmd_file}));
  EXPECT_EQ(o_.x, "c");
  EXPECT_EQ(cfg->SourceOf("x"), "cfgfile");
  EXPECT_EQ(o_.other, "from-env-file") << "kept from the first pass";
  EXPECT_EQ(cfg->SourceOf("other"), "") << "no main-pass source set it";
}

TEST_F(ParseTest, ParameterStoreReading) {
  store_.params = {{"/p1/x", "x1"},         {"/p2/x", "x2"},          {"/p2/y", "y2"},
                   {"/p1/deep/other", "d"}, {"/p1/a", "a"},           {"/p1/b", "b"},
                   {"/p1/mode", "true"},    {"/p1/log-level", "bad"}, {"/p1/unknown", "1"}};
  store_.page_size = 2;
  auto cfg = NewConfig({}, "");
  ASSERT_TRUE(cfg->Parse({"-parameter-store-prefix=/p1,/p2/"}));
  EXPECT_EQ(o_.x, "x1") << "the earlier prefix wins";
  EXPECT_EQ(o_.y, "y2");
  EXPECT_EQ(o_.other, "") << "two levels below a prefix is not read";
  EXPECT_EQ(o_.mode.String(), "true");
  EXPECT_EQ(o_.log_level, 4) << "a refused parameter is ignored";
  EXPECT_EQ(cfg->SourceOf("x"), "awsps");
  // ... but reported, naming the parameter; an unknown one is no news.
  ASSERT_EQ(cfg->IgnoredValues().size(), 1u);
  EXPECT_EQ(cfg->IgnoredValues()[0].text(),
            "parameter /p1/log-level: invalid value \"bad\" for option log-level: parse error");
  EXPECT_TRUE(cfg->IgnoredValues()[0].Is(ErrParse()));
  ASSERT_FALSE(store_.requests.empty());
  for (const auto& r : store_.requests) {
    EXPECT_TRUE(r.with_decryption);
    EXPECT_FALSE(r.recursive);
    EXPECT_EQ(r.path.back(), '/');
  }
  // /p1/ holds 6 direct parameters in pages of 2; /p2/ 2 in one page.
  EXPECT_EQ(store_.requests.size(), 4u);
  EXPECT_EQ(store_.requests[1].next_token, "2");
}

TEST_F(ParseTest, ParameterStorePagingAndFailures) {
  {
    // A page whose token equals the one just sent ends that prefix.
    store_.params = {{"/p/a", "1"}, {"/p/b", "2"}, {"/p/x", "3"}};
    store_.page_size = 1;
    store_.repeat_token = true;
    auto cfg = NewConfig({}, "");
    ASSERT_TRUE(cfg->Parse({"-parameter-store-prefix=/p"}));
    EXPECT_EQ(store_.requests.size(), 2u);
    EXPECT_EQ(o_.x, "dflt") << "the third page was never asked for";
  }
  {
    // Tokens going round in a circle end the prefix at the first one sent
    // again; a store that never stops naming new pages is an error.
    store_ = StoreState();
    store_.params = {{"/p/x", "3"}};
    store_.token_of = [](const GetParametersByPathRequest& r) -> std::optional<std::string> {
      return r.next_token == "1" ? "2" : "1";
    };
    auto cfg = NewConfig({}, "");
    ASSERT_TRUE(cfg->Parse({"-parameter-store-prefix=/p"}));
    EXPECT_EQ(store_.requests.size(), 3u);
    EXPECT_EQ(o_.x, "3");
    o_ = Opts();
    store_ = StoreState();
    store_.token_of = [this](const GetParametersByPathRequest&) -> std::optional<std::string> {
      return std::to_string(store_.requests.size());
    };
    cfg = NewConfig({}, "");
    auto st = cfg->Parse({"-parameter-store-prefix=/p"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "parameter store /p/: more than 1000 pages");
    EXPECT_EQ(store_.requests.size(), 1000u);
  }
  struct Case {
    std::function<void(StoreState&)> arrange;
    bool no_factory;
    const char* want;
  } cases[] = {
      {[](StoreState& s) { s.fail = core::Error("AccessDenied: not allowed"); }, false,
       "AccessDenied: not allowed"},
      {[](StoreState& s) { s.no_response = true; }, false, "unexpected EOF"},
      {[](StoreState&) {}, true, "failed to create ssm client"},
  };
  for (const Case& c : cases) {
    o_ = Opts();
    store_ = StoreState();
    c.arrange(store_);
    auto cfg = NewConfig({}, "");
    if (c.no_factory) cfg->SetParameterStoreFactory(nullptr);
    auto st = cfg->Parse({"-parameter-store-prefix=/p"});
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
  {
    auto cfg = NewConfig({}, "");
    cfg->SetParameterStoreFactory([]() -> core::Result<std::unique_ptr<ParameterStore>> {
      return core::Error("no region configured");
    });
    auto st = cfg->Parse({"-parameter-store-prefix=/p"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "no region configured");
  }
  {
    // No prefix: the store is never asked, and no client is needed.
    auto cfg = NewConfig({}, "");
    cfg->SetParameterStoreFactory(nullptr);
    EXPECT_TRUE(cfg->Parse({}));
  }
}

TEST_F(ParseTest, PrefixFromAFileIsKnownBeforeTheStoreIsRead) {
  store_.params = {{"/fromfile/x", "stored"}};
  auto cfg = NewConfig({}, WriteFile("p.conf", R"({"parameter-store-prefix": "/fromfile"})"));
  ASSERT_TRUE(cfg->Parse({}));
  EXPECT_EQ(o_.x, "stored");
}

TEST_F(ParseTest, SetMultipleWithSourceFillsOnlyUnsetOptions) {
  auto cfg = NewConfig({"QV_LOG_LEVEL=5"}, "");
  ASSERT_TRUE(cfg->Parse({"-x=cmd"}));
  cfg->SetMultipleWithSource("api", {{"x", "api"},
                                     {"log-level", "1"},
                                     {"y", "api-y"},
                                     {"interval", "nonsense"},
                                     {"not-an-option", "1"}});
  EXPECT_EQ(o_.x, "cmd");
  EXPECT_EQ(cfg->SourceOf("x"), "args");
  EXPECT_EQ(o_.log_level, 5);
  EXPECT_EQ(o_.y, "api-y");
  EXPECT_EQ(cfg->SourceOf("y"), "api");
  EXPECT_EQ(cfg->SourceOf("interval"), "");
  cfg->SetMultiple({{"other", "anon"}});
  EXPECT_EQ(o_.other, "anon");
  EXPECT_EQ(cfg->SourceOf("other"), "");
}

// A value its option refuses leaves the option as it was, whichever later
// source sends it. A list refused as empty used to keep its emptied entries
// (with no source recorded): the service's "," emptied the aggregator list,
// which ended the agent once it ran.
TEST_F(ParseTest, RefusedValueLeavesTheOptionAsItWas) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    ValueMap api;
  };
  const std::vector<Case> cases{
      {"environment", {"QV_TAGS=,", "QV_INTERVAL=nonsense"}, {}},
      {"service", {}, {{"tags", ","}, {"interval", "nonsense"}}},
      {"service, empty text", {}, {{"tags", ""}, {"interval", ""}}},
  };
  for (const Case& c : cases) {
    o_ = Opts{};
    o_.tags.values = {"uuid", "ip"};
    auto cfg = NewConfig(c.env, "");
    ASSERT_TRUE(cfg->Parse({})) << c.what;
    cfg->SetMultipleWithSource("api", c.api);
    EXPECT_EQ(o_.tags.values, (std::vector<std::string>{"uuid", "ip"})) << c.what;
    EXPECT_EQ(cfg->SourceOf("tags"), "") << c.what;
    EXPECT_EQ(o_.interval, std::chrono::seconds(10)) << c.what;
    // Still unset: a good value after the refused one takes.
    cfg->SetMultipleWithSource("api", {{"tags", "a"}});
    EXPECT_EQ(o_.tags.values, std::vector<std::string>{"a"}) << c.what;
    EXPECT_EQ(cfg->SourceOf("tags"), "api") << c.what;
  }
}

// A JSON "\u0000" reaches an option from a file or the service; every
// system call that takes the text as a path or name would end it there, so
// "lock-dir" "/var/lk\0x" made and locked "/var/lk". Refused as a bad value:
// a file's member ends the start-up naming it, the service's is ignored.
TEST_F(ParseTest, TextHoldingANulIsRefused) {
  {
    const std::string path = WriteFile("nul.conf", R"({"y": "/var/lk\u0000x"})");
    auto cfg = NewConfig({}, path);
    auto st = cfg->Parse({});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrParse()));
    EXPECT_EQ(o_.y, "");
  }
  {
    o_ = Opts();
    auto cfg = NewConfig({}, "");
    ASSERT_TRUE(cfg->Parse({}));
    cfg->SetMultipleWithSource("api", {{"x", std::string("/var/lk\0x", 9)}, {"tags", std::string("a\0b", 3)}});
    EXPECT_EQ(o_.x, "dflt");
    EXPECT_TRUE(o_.tags.values.empty());
    EXPECT_EQ(cfg->SourceOf("x"), "");
    cfg->SetMultipleWithSource("api", {{"x", "/var/lk"}});
    EXPECT_EQ(o_.x, "/var/lk");
  }
}

// Two names bound to one value (a deprecated alias): what an earlier source
// set under either name is set. The command line's tag-blacklist used to be
// replaced by the environment's, a file's or the service's tag-denylist.
TEST_F(ParseTest, ValueSetUnderAnAliasKeepsItsSource) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;
    ValueMap api;
  };
  const std::vector<Case> cases{
      {"environment", {"-old-tags=cmd"}, {"QV_TAGS=env"}, "", {}},
      {"file", {"-old-tags=cmd"}, {}, R"({"tags": "file"})", {}},
      {"service", {"-old-tags=cmd"}, {}, "", {{"tags", "api"}}},
      {"service, the other name", {"-tags=cmd"}, {}, "", {{"old-tags", "api"}}},
  };
  for (const Case& c : cases) {
    o_ = Opts{};
    const std::string file = c.file.empty() ? "" : WriteFile("alias.json", c.file);
    auto cfg = NewConfig(c.env, file);
    cfg->Add(&o_.tags, "old-tags", "DEPRECATED");
    ASSERT_TRUE(cfg->Parse(c.args)) << c.what;
    cfg->SetMultipleWithSource("api", c.api);
    EXPECT_EQ(o_.tags.values, std::vector<std::string>{"cmd"}) << c.what;
    const std::string given = c.args[0].substr(1, c.args[0].find('=') - 1);
    const std::string other = given == "tags" ? "old-tags" : "tags";
    EXPECT_EQ(cfg->SourceOf(given), "args") << c.what;
    EXPECT_EQ(cfg->SourceOf(other), "") << c.what;
  }
}

TEST_F(ParseTest, BundlesComeAfterTheirSourceAndBeforeTheNext) {
  {
    auto cfg = NewConfig({}, "");
    ASSERT_TRUE(cfg->Parse({"-profile=fast", "-log-level=3"}));
    EXPECT_EQ(o_.log_level, 3) << "the command line's own value beats its bundle";
    EXPECT_TRUE(o_.enabled);
    EXPECT_EQ(cfg->SourceOf("enabled"), "args");
  }
  {
    o_ = Opts();
    auto cfg = NewConfig({"QV_PROFILE=fast"}, WriteFile("b.conf", R"({"log-level": 2})"));
    ASSERT_TRUE(cfg->Parse({}));
    EXPECT_EQ(o_.log_level, 6) << "the environment's bundle beats the files";
    EXPECT_EQ(cfg->SourceOf("log-level"), "environ");
  }
  {
    o_ = Opts();
    auto cfg = NewConfig({}, "");
    ASSERT_TRUE(cfg->Parse({}));
    cfg->SetMultipleWithSource("api", {{"profile", "fast"}});
    EXPECT_EQ(o_.profile.selected, "fast");
    EXPECT_EQ(o_.log_level, 6);
    EXPECT_EQ(cfg->SourceOf("log-level"), "api");
  }
  {
    o_ = Opts();
    auto cfg = NewConfig({}, "");
    testing::internal::CaptureStdout();  // the usage text goes with the error
    auto st = cfg->Parse({"-profile=slow"});
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "invalid value \"slow\" for flag -profile: invalid bundle value slow");
  }
}

TEST_F(ParseTest, CommandLineErrorsFailWithTheUsageText) {
  auto cfg = NewConfig({}, "");
  testing::internal::CaptureStdout();
  auto st = cfg->Parse({"-nope"});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "flag provided but not defined: -nope");
  EXPECT_EQ(out.rfind("agent is ", 0), 0u) << out;
}

TEST_F(ParseTest, EnvironmentPrefixWithEquals) {
  auto cfg = NewConfig({}, "");
  cfg->EnvPrefix = "Q=V";
  auto st = cfg->Parse({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid character in environment prefix: '='");
}

// Parse used to end the process itself for these; a library reports what it
// did (Shown) and the program decides to exit.
TEST_F(ParseTest, VersionAndHelpAreReportedToTheCaller) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;
    std::string want;  // the start of what is printed
  } cases[] = {
      {{"-version"}, {}, "", "agent version 1.2.3\n"},
      {{}, {"QV_VERSION=true"}, "", "agent version 1.2.3\n"},
      {{}, {}, R"({"build-version": true})", ""},
      {{"-help"}, {}, "", "agent"},
      {{"-h"}, {}, "", "agent"},
      {{"--help-json"}, {}, "", "{"},
  };
  for (const Case& c : cases) {
    o_ = Opts();
    auto cfg = NewConfig(c.env, c.file.empty() ? "" : WriteFile("v.conf", c.file));
    testing::internal::CaptureStdout();
    auto st = cfg->Parse(c.args);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(cfg->Shown()) << c.want;
    EXPECT_TRUE(out.starts_with(c.want)) << out.substr(0, 80);
    // The switches are process-wide: the next case starts with them off.
    ASSERT_TRUE(cfg->Parse(std::vector<std::string>{"-version=false", "-build-version=false", "-help=false",
                                                    "-help-json=false"}));
    EXPECT_FALSE(cfg->Shown());
  }
  // The wrong prefix case is not the version option.
  auto cfg = NewConfig({"qv_version=true"}, "");
  EXPECT_TRUE(cfg->Parse({}));
}

}  // namespace
}  // namespace config
