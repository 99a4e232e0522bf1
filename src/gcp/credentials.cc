// credentials.cc: token sources, credentials files and the default search.
#include "gcp/credentials.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/ascii.h"
#include "core/format.h"
#include "core/readfile.h"
#include "core/json.h"
#include "gcp/fetch.h"
#include "gcp/jwt.h"
#include "gcp/status.h"

namespace gcp {
namespace {

core::Clock& clockOf(core::Clock* c) { return c != nullptr ? *c : core::RealClock(); }

// The token endpoint's answer: {"access_token", "token_type", "expires_in"}.
// The token endpoint gave no answer (0), or answered that it cannot serve
// for now (a 5xx or 429): a Google API error with that status and its code,
// which a caller tells from a refused grant (kept a plain error) and may ask
// again later.
core::Error notServedNow(std::string text, Code code, int http_status, std::string errno_code = {}) {
  auto p = std::make_shared<ApiError>();
  p->code = code;
  p->http_status = http_status;
  p->message = text;
  return core::Error::WithPayload(std::move(text), std::move(p), std::move(errno_code));
}

core::Result<Token> readTokenAnswer(const internal::Answer& a, core::WallTime now,
                                    std::string_view what) {
  if (a.status < 200 || a.status > 299) {
    // The error answer names the reason ("invalid_grant", ...); it carries
    // no secret, but keep what goes into the log short.
    std::string reason;
    if (auto j = core::ParseJson(a.body); j && j->is_object()) {
      for (const char* k : {"error", "error_description"}) {
        if (auto it = j->find(k); it != j->end() && it->is_string()) {
          if (!reason.empty()) reason += ": ";
          reason += it->get<std::string>();
        }
      }
    }
    if (reason.empty()) reason = a.body.substr(0, 200);
    std::string text = core::Sprintf("oauth2: %s answered %s: %s", what, a.status_text, reason);
    if (a.status >= 500 || a.status == 429) {
      return notServedNow(std::move(text), CodeFromHttpStatus(a.status), a.status);
    }
    return core::Error(std::move(text));
  }
  auto j = core::ParseJson(a.body);
  if (!j || !j->is_object()) return core::Error(core::Sprintf("oauth2: %s: answer is not a JSON object", what));
  Token t;
  auto at = j->find("access_token");
  if (at == j->end() || !at->is_string() || at->get_ref<const std::string&>().empty()) {
    return core::Error(core::Sprintf("oauth2: %s: answer has no access_token", what));
  }
  t.access_token = at->get<std::string>();
  if (auto tt = j->find("token_type"); tt != j->end() && tt->is_string() && !tt->get_ref<const std::string&>().empty()) {
    t.token_type = tt->get<std::string>();
  }
  if (auto ex = j->find("expires_in"); ex != j->end()) {
    int64_t secs = 0;
    if (ex->is_number_integer()) secs = ex->get<int64_t>();
    else if (ex->is_string()) {
      // Some token services send the lifetime as a string. Its leading digits
      // count; one past int64's range is held at the largest (and then at the
      // clock's end below) rather than read as undefined.
      const std::string& text = ex->get_ref<const std::string&>();
      if (std::from_chars(text.data(), text.data() + text.size(), secs).ec == std::errc::result_out_of_range) {
        secs = text.front() == '-' ? 0 : INT64_MAX;
      }
    }
    if (secs > 0) {
      // A lifetime past the clock's last year is held there.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(core::WallTime::max() - now).count();
      t.expiry = secs < left ? now + std::chrono::seconds(secs) : core::WallTime::max();
    }
  }
  // Only the bearer type goes into an Authorization header as we write it.
  if (!core::EqualFoldAscii(t.token_type, "Bearer")) {
    return core::Error(core::Sprintf("oauth2: %s: unsupported token type %q", what, t.token_type));
  }
  t.token_type = "Bearer";
  return t;
}

core::Result<Token> postForm(const ClientOptions& opts, const core::Context& ctx,
                             const std::string& uri, std::string body, std::string_view what) {
  auto req = xnet::NewRequest(ctx, "POST", uri);
  if (!req) return req.error().Wrap(core::Sprintf("oauth2: %s", what));
  req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  req->header.Set("Accept", "application/json");
  req->SetBody(std::move(body));
  auto a = internal::Exchange(opts.http, std::move(*req));
  if (!a) {
    Code code = CodeOf(a.error());
    if (code == Code::kUnknown) code = Code::kUnavailable;
    return notServedNow(a.error().Wrap(core::Sprintf("oauth2: %s", what)).text(), code, 0, a.error().code());
  }
  return readTokenAnswer(*a, clockOf(opts.clock).Now(), what);
}

class ServiceAccountSource final : public TokenSource {
 public:
  ServiceAccountSource(ClientOptions opts, std::string email, std::string key_pem,
                       std::string key_id, std::string token_uri)
      : opts_(std::move(opts)), email_(std::move(email)), key_pem_(std::move(key_pem)),
        key_id_(std::move(key_id)), token_uri_(std::move(token_uri)) {}

  core::Result<Token> GetToken(const core::Context& ctx) override {
    AssertionClaims c{email_, std::string(kMonitoringReadScope), token_uri_, key_id_,
                      clockOf(opts_.clock).Now() - kAssertionBackdate};
    auto jwt = MakeAssertion(c, key_pem_);
    if (!jwt) return jwt.error();
    return postForm(opts_, ctx, token_uri_,
                    internal::Form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                    {"assertion", *jwt}}),
                    "service account token endpoint");
  }

 private:
  ClientOptions opts_;
  std::string email_, key_pem_, key_id_, token_uri_;
};

class AuthorizedUserSource final : public TokenSource {
 public:
  AuthorizedUserSource(ClientOptions opts, std::string client_id, std::string client_secret,
                       std::string refresh_token, std::string token_uri)
      : opts_(std::move(opts)), client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)), refresh_token_(std::move(refresh_token)),
        token_uri_(std::move(token_uri)) {}

  core::Result<Token> GetToken(const core::Context& ctx) override {
    return postForm(opts_, ctx, token_uri_,
                    internal::Form({{"grant_type", "refresh_token"},
                                    {"client_id", client_id_},
                                    {"client_secret", client_secret_},
                                    {"refresh_token", refresh_token_}}),
                    "user token endpoint");
  }

 private:
  ClientOptions opts_;
  std::string client_id_, client_secret_, refresh_token_, token_uri_;
};

std::string metadataUrl(const Settings& s, std::string_view path) {
  return "http://" + s.metadata_host + "/computeMetadata/v1/" + std::string(path);
}

core::Result<internal::Answer> metadataGet(const core::Context& ctx, const ClientOptions& opts,
                                           std::string_view path) {
  if (opts.settings.skip_metadata) {
    return core::Error("metadata server skipped (NO_GCE_CHECK=true)");
  }
  auto req = xnet::NewRequest(ctx, "GET", metadataUrl(opts.settings, path));
  if (!req) return req.error();
  req->header.Set("Metadata-Flavor", "Google");
  auto a = internal::Exchange(opts.http, std::move(*req));
  if (!a) {
    Code code = CodeOf(a.error());
    if (code == Code::kUnknown) code = Code::kUnavailable;
    return notServedNow(a.error().text(), code, 0, a.error().code());
  }
  // Anything else answering at that address (a captive proxy, say) is not
  // the metadata server.
  if (a->header.Get("Metadata-Flavor") != "Google") {
    return core::Error(core::Sprintf("metadata server at %s: answer without Metadata-Flavor: Google",
                                     opts.settings.metadata_host));
  }
  if (a->status != 200) {
    std::string text = core::Sprintf("metadata server at %s: %s", opts.settings.metadata_host, a->status_text);
    if (a->status >= 500 || a->status == 429) {
      return notServedNow(std::move(text), CodeFromHttpStatus(a->status), a->status);
    }
    return core::Error(std::move(text));
  }
  return a;
}

class MetadataSource final : public TokenSource {
 public:
  explicit MetadataSource(ClientOptions opts) : opts_(std::move(opts)) {}
  core::Result<Token> GetToken(const core::Context& ctx) override {
    auto a = metadataGet(ctx, opts_, "instance/service-accounts/default/token");
    // The server answered the project probe before this source was made: no
    // answer now, or a 5xx or 429, is it not serving for the moment, and the
    // error says so as the token endpoint's do. Read as a refused grant, it
    // ended the set-up for the agent's life.
    if (!a) return a.error().Wrap("oauth2: metadata token");
    return readTokenAnswer(*a, clockOf(opts_.clock).Now(), "metadata server");
  }

 private:
  ClientOptions opts_;
};

class CachingSource final : public TokenSource {
 public:
  CachingSource(std::shared_ptr<TokenSource> src, core::Clock* clock)
      : src_(std::move(src)), clock_(clock) {}

  core::Result<Token> GetToken(const core::Context& ctx) override {
    // One fetch at a time: pollers that find the token lapsed together wait
    // for the one exchange instead of each making their own.
    std::lock_guard lk(mu_);
    if (tok_ && (!tok_->expiry || clockOf(clock_).Now() + kTokenRenewBefore < *tok_->expiry)) {
      return *tok_;
    }
    auto t = src_->GetToken(ctx);
    if (!t) return t.error();
    tok_ = *t;
    return *t;
  }

  // A token without a lifetime is kept for good, and a token may be revoked
  // before its end: kept after the API refuses it, it would fail every call
  // from then on. A newer token fetched meanwhile stays.
  void Refused(const Token& token) override {
    std::lock_guard lk(mu_);
    if (tok_ && tok_->access_token == token.access_token) tok_.reset();
  }

 private:
  std::shared_ptr<TokenSource> src_;
  core::Clock* clock_;
  std::mutex mu_;
  std::optional<Token> tok_;
};

core::Result<std::string> stringMember(const core::Json& j, const char* name, bool required) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) {
    if (required) return core::Error(core::Sprintf("credentials: missing %q", name));
    return std::string();
  }
  if (!it->is_string()) return core::Error(core::Sprintf("credentials: %q is not a text", name));
  if (required && it->get_ref<const std::string&>().empty()) {
    return core::Error(core::Sprintf("credentials: empty %q", name));
  }
  return it->get<std::string>();
}

// "could not find default credentials:" and why each place gave none.
std::string noneFound(const std::vector<std::string>& reasons) {
  std::string text = ErrNoCredentials().text() + ":";
  for (size_t i = 0; i < reasons.size(); ++i) text += (i == 0 ? " " : "; ") + reasons[i];
  return text;
}

// Looked at, not opened: opening a named pipe waits for a writer. Whatever
// stands at the path is then read, which refuses all but a plain file.
bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

const core::Error& ErrNoCredentials() {
  static const core::Error e = core::Error::Sentinel("could not find default credentials");
  return e;
}

core::Result<Credentials> CredentialsFromJSON(std::string_view json, const ClientOptions& opts) {
  auto j = core::ParseJson(json);
  if (!j) return j.error().Wrap("credentials");
  if (!j->is_object()) return core::Error("credentials: not a JSON object");
  auto type = stringMember(*j, "type", true);
  if (!type) return type.error();
  Credentials c;
  std::shared_ptr<TokenSource> src;
  if (*type == "service_account") {
    auto email = stringMember(*j, "client_email", true);
    if (!email) return email.error();
    auto key = stringMember(*j, "private_key", true);
    if (!key) return key.error();
    auto kid = stringMember(*j, "private_key_id", false);
    if (!kid) return kid.error();
    auto uri = stringMember(*j, "token_uri", false);
    if (!uri) return uri.error();
    auto project = stringMember(*j, "project_id", false);
    if (!project) return project.error();
    // Sign once now, so a broken key shows at start and not at the first poll.
    if (auto probe = SignRS256(*key, "probe"); !probe) return probe.error().Wrap("credentials");
    src = std::make_shared<ServiceAccountSource>(opts, *email, *key, *kid,
                                                 uri->empty() ? std::string(kDefaultTokenUri) : *uri);
    c.project_id = *project;
    c.source = "service account file";
  } else if (*type == "authorized_user") {
    auto id = stringMember(*j, "client_id", true);
    if (!id) return id.error();
    auto secret = stringMember(*j, "client_secret", true);
    if (!secret) return secret.error();
    auto refresh = stringMember(*j, "refresh_token", true);
    if (!refresh) return refresh.error();
    auto uri = stringMember(*j, "token_uri", false);
    if (!uri) return uri.error();
    src = std::make_shared<AuthorizedUserSource>(opts, *id, *secret, *refresh,
                                                 uri->empty() ? std::string(kDefaultTokenUri) : *uri);
    // A user file names the project billed for quota, which need not be
    // the monitored one: only an explicit project_id is taken.
    auto project = stringMember(*j, "project_id", false);
    if (!project) return project.error();
    c.project_id = *project;
    c.source = "user credentials file";
  } else {
    return core::Error(core::Sprintf("credentials: unsupported type %q", *type));
  }
  c.tokens = CachedTokenSource(std::move(src), opts.clock);
  return c;
}

core::Result<Credentials> CredentialsFromFile(const std::string& path, const ClientOptions& opts) {
  auto data = core::ReadPlainFileBounded(path, kMaxCredentialsFile);
  if (!data) return data.error();
  auto c = CredentialsFromJSON(*data, opts);
  if (!c) return c.error().Wrap(path);
  return c;
}

core::Result<Credentials> FindDefaultCredentials(const core::Context& ctx, const ClientOptions& opts) {
  const Settings& s = opts.settings;
  std::vector<std::string> reasons;
  if (!s.credentials_file.empty()) {
    auto c = CredentialsFromFile(s.credentials_file, opts);
    if (!c) return c.error().Wrap("GOOGLE_APPLICATION_CREDENTIALS");
    return c;
  }
  reasons.push_back("GOOGLE_APPLICATION_CREDENTIALS is not set");
  if (!s.well_known_file.empty() && fileExists(s.well_known_file)) {
    return CredentialsFromFile(s.well_known_file, opts);
  }
  reasons.push_back(s.well_known_file.empty() ? std::string("no home folder for the well-known file")
                                              : "no file " + s.well_known_file);
  if (s.skip_metadata) {
    reasons.push_back("metadata server skipped (NO_GCE_CHECK=true)");
  } else {
    // Off Google's platform nothing answers at the metadata address and a
    // connect can hang until the dial times out: the probe gets a short limit.
    auto [pctx, cancel] = core::WithTimeout(ctx, kMetadataProbeTimeout);
    auto project = MetadataProjectId(pctx, opts);
    cancel();
    if (project) {
      Credentials c;
      c.tokens = CachedTokenSource(MetadataTokenSource(opts), opts.clock);
      c.project_id = *project;
      c.source = "metadata server";
      return c;
    }
    reasons.push_back(project.error().text());
    // A metadata server that says it is one and cannot serve for now (a 5xx
    // or 429) is there: the agent runs on Google's platform, and the
    // credentials come once it serves. The error keeps that answer, so a
    // caller may ask again; told as none found, the set-up ended for the
    // agent's life. No answer at all stays none found: off the platform
    // nothing answers at that address. A probe that could not open its
    // connection for want of descriptors or memory asked nothing yet: it
    // keeps that code too, for the caller to ask again once there are some.
    if (const auto* p = project.error().As<ApiError>();
        (p != nullptr && p->http_status != 0) || core::IsResourceShortage(project.error())) {
      return project.error().WrapAs(noneFound(reasons));
    }
  }
  return ErrNoCredentials().WrapAs(noneFound(reasons));
}

std::shared_ptr<TokenSource> CachedTokenSource(std::shared_ptr<TokenSource> src, core::Clock* clock) {
  return std::make_shared<CachingSource>(std::move(src), clock);
}

std::shared_ptr<TokenSource> MetadataTokenSource(const ClientOptions& opts) {
  return std::make_shared<MetadataSource>(opts);
}

core::Result<std::string> MetadataProjectId(const core::Context& ctx, const ClientOptions& opts) {
  auto a = metadataGet(ctx, opts, "project/project-id");
  if (!a) return a.error();
  std::string_view v = a->body;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\n' || v.front() == '\r' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\n' || v.back() == '\r' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace gcp
