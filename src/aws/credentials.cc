// credentials.cc: the credential sources and the chain over them.
#include "aws/credentials.h"

#include <ctime>
#include <sstream>

#include "aws/fetch.h"
#include "aws/imds.h"
#include "aws/ini.h"
#include "core/format.h"
#include "core/json.h"
#include "core/readfile.h"
#include "core/timeutil/timeutil.h"
#include "xnet/base/url.h"

namespace aws {
namespace {

using core::Error;

constexpr std::string_view kContainerHost = "http://169.254.170.2";
// The metadata service answers within milliseconds on an instance; off one,
// its address leads nowhere, so each step gives up quickly.
constexpr auto kImdsTimeout = std::chrono::seconds(1);
constexpr auto kContainerTimeout = std::chrono::seconds(2);
// Credentials are renewed this long before they expire.
constexpr auto kExpiryWindow = std::chrono::minutes(5);
// A token file is one short line.
constexpr size_t kMaxTokenFileBytes = 16u << 10;

Error notFound(std::string why) { return core::ErrNotFound().WrapAs(std::move(why)); }

// "2026-12-14T18:00:00Z", with optional fractional seconds and a zone of
// "Z" or "+hh:mm" / "-hh:mm".
std::optional<core::WallTime> parseTime(std::string_view s) {
  std::tm tm{};
  int n = 0;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n) != 6) {
    return std::nullopt;
  }
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::string_view zone = s.substr(static_cast<size_t>(n));
  if (!zone.empty() && zone.front() == '.') {
    size_t digits = 1;
    while (digits < zone.size() && zone[digits] >= '0' && zone[digits] <= '9') ++digits;
    if (digits == 1) return std::nullopt;
    zone.remove_prefix(digits);
  }
  // The time names an instant only with its zone: read in another zone it
  // would keep expired credentials for hours.
  int64_t offset = 0;
  if (zone != "Z" && zone != "z") {
    auto digit = [&](size_t i) { return zone[i] >= '0' && zone[i] <= '9'; };
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digit(1) || !digit(2) ||
        zone[3] != ':' || !digit(4) || !digit(5)) {
      return std::nullopt;
    }
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // An expiry past the clock's last year (some sources write 9999) is held
  // there: never, in effect, rather than a time wrapped into the past.
  return core::timeutil::UnixTimeClamped(static_cast<int64_t>(timegm(&tm)) - offset);
}

// The JSON document of the container and metadata endpoints.
core::Result<Credentials> fromJson(std::string_view body, std::string source) {
  auto j = core::ParseJson(body);
  if (!j || !j->is_object()) return Error(source + ": credentials answer is not a JSON object");
  auto text = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return Error(core::Sprintf("%s: credentials answer code %q", source, code));
  }
  Credentials c;
  c.access_key_id = text("AccessKeyId");
  c.secret_access_key = text("SecretAccessKey");
  c.session_token = text("Token");
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Error(source + ": credentials answer without AccessKeyId or SecretAccessKey");
  }
  if (std::string exp = text("Expiration"); !exp.empty()) {
    // Temporary credentials whose end cannot be read are used for this call
    // only and asked for again at the next: kept, they would outlive their
    // end and every call would be refused from then on.
    c.expires = parseTime(exp).value_or(core::WallTime{});
  }
  c.source = std::move(source);
  return c;
}

class EnvSource final : public CredentialsProvider {
 public:
  explicit EnvSource(Env env) : env_(std::move(env)) {}
  std::string Name() const override { return "environment"; }
  core::Result<Credentials> Retrieve(const core::Context&) override {
    Credentials c;
    c.access_key_id = env_.Value("AWS_ACCESS_KEY_ID");
    c.secret_access_key = env_.Value("AWS_SECRET_ACCESS_KEY");
    c.session_token = env_.Value("AWS_SESSION_TOKEN");
    if (c.access_key_id.empty() && c.secret_access_key.empty()) {
      return notFound("AWS_ACCESS_KEY_ID not set");
    }
    if (c.access_key_id.empty()) return Error("environment: AWS_ACCESS_KEY_ID not set");
    if (c.secret_access_key.empty()) return Error("environment: AWS_SECRET_ACCESS_KEY not set");
    c.source = Name();
    return c;
  }

 private:
  Env env_;
};

class FilesSource final : public CredentialsProvider {
 public:
  explicit FilesSource(Env env) : env_(std::move(env)) {}
  std::string Name() const override { return "shared files"; }
  core::Result<Credentials> Retrieve(const core::Context&) override {
    std::string profile = ProfileName(env_);
    // The credentials file names sections by profile; the config file names
    // them "profile NAME", except "default".
    struct File {
      std::string path;
      std::string section;
    } files[] = {{CredentialsFilePath(env_), profile},
                 {ConfigFilePath(env_), profile == "default" ? profile : "profile " + profile}};
    for (const File& f : files) {
      if (f.path.empty()) continue;
      auto sections = ReadIniFile(f.path);
      if (!sections) {
        if (sections.error().Is(core::ErrNotFound())) continue;
        return sections.error();
      }
      auto it = sections->find(f.section);
      if (it == sections->end()) continue;
      const auto& kv = it->second;
      auto get = [&](const char* k) {
        auto v = kv.find(k);
        return v == kv.end() ? std::string() : v->second;
      };
      Credentials c;
      c.access_key_id = get("aws_access_key_id");
      c.secret_access_key = get("aws_secret_access_key");
      c.session_token = get("aws_session_token");
      if (c.access_key_id.empty() && c.secret_access_key.empty()) continue;
      if (c.access_key_id.empty() || c.secret_access_key.empty()) {
        return Error(core::Sprintf("%s: profile %q has only half a key pair", f.path, profile));
      }
      c.source = Name();
      return c;
    }
    return notFound(core::Sprintf("no keys for profile %q", profile));
  }

 private:
  Env env_;
};

class ContainerSource final : public CredentialsProvider {
 public:
  ContainerSource(Env env, xnet::Client http) : env_(std::move(env)), http_(std::move(http)) {
    http_.timeout = kContainerTimeout;
  }
  std::string Name() const override { return "container endpoint"; }
  core::Result<Credentials> Retrieve(const core::Context& ctx) override {
    std::string url;
    if (auto rel = env_.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); rel && !rel->empty()) {
      url = std::string(kContainerHost) + *rel;
    } else if (auto full = env_.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI"); full && !full->empty()) {
      url = *full;
      if (auto st = checkFullUri(url); !st) return st.error();
    } else {
      return notFound("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI not set");
    }
    std::vector<std::pair<std::string, std::string>> headers;
    auto token = authToken();
    if (!token) return token.error();
    if (!token->empty()) headers.emplace_back("Authorization", *token);
    auto a = internal::Simple(http_, ctx, "GET", url, headers);
    if (!a) return a.error().Wrap("container endpoint");
    if (a->status != 200) return Error("container endpoint: HTTP " + a->status_text);
    return fromJson(a->body, Name());
  }

 private:
  // Credentials may only come from the container agent's link-local
  // addresses, from loopback, or over TLS: a full URI from a tampered
  // environment must not send the token to any host over clear text.
  static core::Status checkFullUri(const std::string& url) {
    auto u = xnet::base::ParseURL(url);
    if (!u) return u.error();
    if (u->scheme == "https") return core::Ok();
    std::string h = u->Hostname();
    if (u->scheme == "http" && (h == "127.0.0.1" || h == "localhost" || h == "::1" ||
                                h == "169.254.170.2" || h == "169.254.170.23" ||
                                h == "fd00:ec2::23")) {
      return core::Ok();
    }
    return Error("container endpoint: AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a "
                 "loopback or container-agent host");
  }
  core::Result<std::string> authToken() const {
    if (auto t = env_.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN"); t && !t->empty()) return *t;
    auto path = env_.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    if (!path || path->empty()) return std::string();
    // A plain file, read whole: a named pipe at the path held the retrieval
    // for ever, and a longer file was cut at the bound and its head sent as
    // the token.
    auto read = core::ReadPlainFileBounded(*path, kMaxTokenFileBytes);
    if (!read) return read.error().Wrap("container endpoint: read token file");
    std::string token = std::move(*read);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (token.find_first_of("\r\n") != std::string::npos) {
      return Error("container endpoint: token file holds more than one line");
    }
    return token;
  }

  Env env_;
  xnet::Client http_;
};

class ImdsSource final : public CredentialsProvider {
 public:
  ImdsSource(Env env, xnet::Client http) : imds_(std::move(env), withTimeout(std::move(http))) {}
  std::string Name() const override { return "instance metadata"; }
  core::Result<Credentials> Retrieve(const core::Context& ctx) override {
    if (imds_.Disabled()) return notFound("disabled by AWS_EC2_METADATA_DISABLED");
    const std::string dir = "meta-data/iam/security-credentials/";
    auto roles = imds_.Get(ctx, dir);
    if (!roles) {
      if (roles.error().Is(core::ErrNotFound())) return notFound("no instance role");
      // Off an instance nothing answers: that is "not found", not a failure.
      return notFound("no answer from " + imds_.Endpoint() + ": " + roles.error().text());
    }
    std::string role = roles->substr(0, roles->find('\n'));
    if (role.empty()) return notFound("no instance role");
    // The role name goes into a path: it must not be able to leave it.
    if (role.find_first_of("/?#%\r\n ") != std::string::npos) {
      return Error("instance metadata: unexpected role name");
    }
    auto c = imds_.Get(ctx, dir + role);
    if (!c) return c.error().Wrap("instance metadata");
    return fromJson(*c, Name());
  }

 private:
  static xnet::Client withTimeout(xnet::Client http) {
    http.timeout = kImdsTimeout;
    return http;
  }
  Imds imds_;
};

class StaticSource final : public CredentialsProvider {
 public:
  explicit StaticSource(Credentials c) : c_(std::move(c)) {}
  std::string Name() const override { return "static"; }
  core::Result<Credentials> Retrieve(const core::Context&) override { return c_; }

 private:
  Credentials c_;
};

class Chain final : public CredentialsProvider {
 public:
  Chain(std::vector<std::shared_ptr<CredentialsProvider>> p, core::Clock* clock)
      : providers_(std::move(p)), clock_(clock != nullptr ? clock : &core::RealClock()) {}
  std::string Name() const override { return "chain"; }
  core::Result<Credentials> Retrieve(const core::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);  // one retrieval at a time; the rest use its result
    if (cached_ && (!cached_->expires || clock_->Now() + kExpiryWindow < *cached_->expires)) {
      return *cached_;
    }
    std::string why;
    for (const auto& p : providers_) {
      auto c = p->Retrieve(ctx);
      if (c) {
        cached_ = *c;
        return c;
      }
      if (!c.error().Is(core::ErrNotFound())) return c.error();
      why += core::Sprintf("; %s: %s", p->Name(), c.error().text());
    }
    return ErrNoCredentials().WrapAs("no AWS credentials found: " +
                                     (why.empty() ? std::string("no sources") : why.substr(2)));
  }

  // Keys without an end (the shared files, the environment) are otherwise
  // kept for the run, and temporary ones may end before the time they gave:
  // the file's keys renewed on disk, or keys revoked early, would then fail
  // every call until a restart. Newer keys fetched meanwhile stay.
  void Refused(const Credentials& creds) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (cached_ && cached_->access_key_id == creds.access_key_id &&
        cached_->session_token == creds.session_token) {
      cached_.reset();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<CredentialsProvider>> providers_;
  core::Clock* clock_;
  std::optional<Credentials> cached_;  // guarded by mu_
};

}  // namespace

const core::Error& ErrNoCredentials() {
  static const core::Error e = core::Error::Sentinel("no AWS credentials found");
  return e;
}

std::string ProfileName(const Env& env) {
  std::string p = env.Value("AWS_PROFILE");
  if (p.empty()) p = env.Value("AWS_DEFAULT_PROFILE");
  return p.empty() ? "default" : p;
}

std::string CredentialsFilePath(const Env& env) {
  std::string p = env.Value("AWS_SHARED_CREDENTIALS_FILE");
  if (!p.empty()) return p;
  return env.Home().empty() ? "" : env.Home() + "/.aws/credentials";
}

std::string ConfigFilePath(const Env& env) {
  std::string p = env.Value("AWS_CONFIG_FILE");
  if (!p.empty()) return p;
  return env.Home().empty() ? "" : env.Home() + "/.aws/config";
}

std::shared_ptr<CredentialsProvider> EnvProvider(Env env) {
  return std::make_shared<EnvSource>(std::move(env));
}
std::shared_ptr<CredentialsProvider> SharedFilesProvider(Env env) {
  return std::make_shared<FilesSource>(std::move(env));
}
std::shared_ptr<CredentialsProvider> ContainerProvider(Env env, xnet::Client http) {
  return std::make_shared<ContainerSource>(std::move(env), std::move(http));
}
std::shared_ptr<CredentialsProvider> ImdsProvider(Env env, xnet::Client http) {
  return std::make_shared<ImdsSource>(std::move(env), std::move(http));
}
std::shared_ptr<CredentialsProvider> StaticProvider(Credentials creds) {
  return std::make_shared<StaticSource>(std::move(creds));
}
std::shared_ptr<CredentialsProvider> ChainProvider(
    std::vector<std::shared_ptr<CredentialsProvider>> providers, core::Clock* clock) {
  return std::make_shared<Chain>(std::move(providers), clock);
}

std::shared_ptr<CredentialsProvider> DefaultChain(Env env, xnet::Client http, core::Clock* clock) {
  return ChainProvider({EnvProvider(env), SharedFilesProvider(env), ContainerProvider(env, http),
                        ImdsProvider(env, http)},
                       clock);
}

}  // namespace aws
