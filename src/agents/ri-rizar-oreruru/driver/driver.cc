// driver.cc: opening and verifying handles, PgBouncer detection and the
// connection pass with its TLS and database-name retries.
#include "agents/ri-rizar-oreruru/driver/driver.h"

#include <atomic>
#include <mutex>

#include "agents/common/candidates/neterr.h"
#include "agents/ri-rizar-oreruru/statements/statements.h"
#include "core/ascii.h"
#include "core/format.h"
#include "log/log.h"
#include "pq/driver.h"
#include "pq/error.h"
#include "pq/settings.h"
#include "xnet/pqdial/pqdial.h"

namespace agents::ri_rizar_oreruru::driver {

namespace cand = common::candidates;

namespace {

std::atomic<bool> g_bouncer{false};

std::string get(const Creds& c, const char* key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

const pq::Error* serverError(const core::Error& err) { return err.As<pq::Error>(); }

bool serverErrorWith(const core::Error& err, std::string_view code, std::string_view text) {
  const pq::Error* pe = serverError(err);
  return pe != nullptr && pe->Code == code && pe->Message.find(text) != std::string::npos;
}

// The password of a URL this package built, as written and decoded.
std::pair<std::string, std::string> urlPassword(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  start += 3;
  size_t at = url.find('@', start);
  if (at == std::string_view::npos) return {};
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return {};
  std::string written(url.substr(colon + 1, at - colon - 1));
  std::string raw;
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '%' && i + 2 < written.size() && core::HexDigitValue(written[i + 1]) >= 0 &&
        core::HexDigitValue(written[i + 2]) >= 0) {
      raw += static_cast<char>(core::HexDigitValue(written[i + 1]) * 16 + core::HexDigitValue(written[i + 2]));
      i += 2;
    } else {
      raw += written[i];
    }
  }
  return {written, raw};
}

// A byte of a word: an ASCII letter or digit, '_', or a byte of a UTF-8
// sequence (a letter of another script).
bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Every occurrence of `pw` in `s` that stands on its own is masked. One that
// runs on into a longer word of the text (password "a" in "failed") is the
// message's own word: replaced, it garbled every message, and the pattern of
// the replaced letters spelt the short password out. A password the text
// quotes stands on its own: the URL puts ':' and '@' around it, a key=value
// list '=' and a blank, a quoted text the quotes.
void maskStandalone(std::string& s, std::string_view pw) {
  if (pw.empty()) return;
  const bool word_first = wordByte(pw.front()), word_last = wordByte(pw.back());
  std::string out;
  size_t done = 0;
  for (size_t pos = s.find(pw); pos != std::string::npos; pos = s.find(pw, pos + 1)) {
    if (pos < done) continue;  // overlaps one already masked
    const size_t end = pos + pw.size();
    const bool joined = (pos > 0 && word_first && wordByte(s[pos - 1])) ||
                        (end < s.size() && word_last && wordByte(s[end]));
    if (joined) continue;
    out.append(s, done, pos - done);
    out += "****";
    done = end;
  }
  if (done == 0) return;
  out.append(s, done, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string MaskPassword(std::string_view text, const std::string& url) {
  auto [written, raw] = urlPassword(url);
  std::string clean(text);
  // Longer forms first, so a short password cannot split a longer one.
  if (written.size() >= raw.size()) {
    maskStandalone(clean, written);
    maskStandalone(clean, raw);
  } else {
    maskStandalone(clean, raw);
    maskStandalone(clean, written);
  }
  return clean;
}

namespace {

// Errors of the client may quote the URL (a parse error) or parts of it; the
// password never leaves this package in an error or a log line.
core::Error scrub(const core::Error& err, const std::string& url) {
  std::string text = err.text();
  std::string clean = MaskPassword(text, url);
  if (clean == text) return err;
  return err.WrapAs(clean);
}

// map[string]string{"db":"app", "host":"h"}: the typed literal form of a map.
std::string mapLiteral(const Creds& c) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : c) {
    if (!first) out += ", ";
    first = false;
    core::AppendF(out, "%q:%q", k, v);
  }
  out += "}";
  return out;
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    pq::RegisterDriver();
    xnet::pqdial::RegisterTCPDialer();
    sqlgate::SetConcurrency(1);
  });
}

bool PgBouncerDetected() { return g_bouncer.load(); }
void SetPgBouncerDetected() {
  g_bouncer.store(true);
  pq::PgBouncerMode.store(true);
}
void ResetPgBouncerForTest() {
  g_bouncer.store(false);
  pq::PgBouncerMode.store(false);
}

bool IsSslOffRejection(const core::Error& err) {
  // Servers before 14 end the message with "SSL off"; 14 and later say
  // "no encryption" for the same pg_hba rejection.
  return serverErrorWith(err, "28000", "SSL off") || serverErrorWith(err, "28000", "no encryption");
}

std::vector<std::string> RetryDatabaseNames(const Creds& candidate) {
  std::vector<std::string> names;
  std::string db = get(candidate, "db");
  // No database name means the user's own database: already tried then.
  if (!db.empty() && db != get(candidate, "user")) names.push_back("");
  for (const char* n : {"quorvantide", "test", "postgres"}) names.push_back(n);
  return names;
}

core::Result<sqlgate::DB> DbConnect(const std::string& url, bool quiet, bool read_only) {
  Init();
  auto opened = sqlgate::Open("postgres", url);
  if (!opened) {
    core::Error err = scrub(opened.error(), url);
    logging::Debugln("can't open:", err.text());
    return err;
  }
  sqlgate::DB db = *opened;
  auto fail = [&](const core::Error& e) {
    (void)db.Close();
    return scrub(e, url);
  };
  auto bouncerAnswered = [&](const core::Error& e, std::string_view where) {
    if (!serverErrorWith(e, "08P01", "SHOW HELP")) return false;
    logging::Printf("PgBouncer detected (%s)", where);
    SetPgBouncerDetected();
    return true;
  };

  if (auto st = db.Ping(); !st) {
    core::Error err = fail(st.error());
    logging::Debugln("can't connect:", err.text());
    if (!PgBouncerDetected() && (serverErrorWith(err, "08P01", "extra_float_digits") ||
                                 serverErrorWith(err, "08P01", "statement_timeout"))) {
      logging::Printf("PgBouncer detected (%s)", "conn");
      SetPgBouncerDetected();
    }
    return err;
  }
  if (PgBouncerDetected()) return db;  // no session set-up on a PgBouncer

  const std::string& prefix = statements::QueryPrefix();
  // Read-only handles: the characteristics belong to the session that ran
  // them. The handle opens a new session whenever one is lost (a server
  // restart, a killed backend), and without them that session could write,
  // and SHOW ALL would report its default_transaction_read_only flipping as a
  // server configuration change after every reconnection.
  //
  // Only the administrator's set-up handle writes. The database's owner (who
  // need not be a superuser) sets the database's search_path and owns public
  // from server 15 on, and a function or operator of theirs that fits an
  // unqualified call better than the catalogue's (quote_ident of a name, say)
  // or comes before it on that path would run with the administrator's
  // rights; so that session finds only the catalogue's objects.
  std::string setup = prefix + (read_only ? "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL "
                                            "READ COMMITTED READ ONLY"
                                          : "SET search_path = pg_catalog, pg_temp");
  if (auto r = db.Exec(setup); !r) {
    if (bouncerAnswered(r.error(), read_only ? "trx query" : "search_path query")) return db;
    core::Error err = fail(r.error());
    logging::Println(read_only ? "can't set trx isolation:" : "can't set search_path:", err.text());
    return err;
  }
  db.Generic().SetSessionSetup(std::move(setup));
  if (!(quiet && read_only)) {
    std::string version, user;
    if (auto st = db.QueryRow(prefix + "SELECT version(), current_user").Scan(&version, &user); !st) {
      if (bouncerAnswered(st.error(), "version query")) return db;
      core::Error err = fail(st.error());
      logging::Debugln("can't connect:", err.text());
      return err;
    }
    logging::Printf("connected to PostgreSQL server version '%s' as %s", version, user);
  }
  return db;
}

core::Result<sqlgate::DB> GetDB(const Creds& creds, bool quiet, bool read_only) {
  if (logging::Level() >= logging::LogLevel::kDebug) {
    logging::Debugf("trying credentials: %s", mapLiteral(cand::MaskPass(creds)));
  }
  return DbConnect(ConnectionURL(creds), quiet, read_only);
}

std::shared_ptr<sqlgate::DB> DBOf(const metricagent::connect::Connection& conn) {
  return std::static_pointer_cast<sqlgate::DB>(conn);
}

metricagent::connect::Pass Driver::TryConnecting(const CredsPtr& creds, std::string_view binding) {
  using metricagent::connect::Pass;
  auto handle = [](sqlgate::DB db) {
    return std::static_pointer_cast<void>(std::make_shared<sqlgate::DB>(std::move(db)));
  };
  const std::string given_db = creds ? get(*creds, "db") : std::string();
  cand::Candidates list;
  if (creds) list = cand::PrioritizedEndpointVariations(creds, binding, {"postgres"}, {});
  bool bouncer_known = PgBouncerDetected();
  auto toBouncer = [&](size_t from) {
    for (size_t j = from; j < list.size(); ++j) {
      if (list[j]) (*list[j])["db"] = "pgbouncer";
    }
  };
  if (bouncer_known) toBouncer(0);

  std::optional<core::Error> pass_err = core::ErrEOF();
  bool bouncer_retried = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    CredsPtr candidate = list[i];
    auto db = GetDB(*candidate, /*quiet=*/false, /*read_only=*/true);
    if (i == 0) pass_err = db ? std::nullopt : std::optional<core::Error>(db.error());
    if (db) {
      cand::LogConnSuccess(*candidate, i, given_db, "");
      return Pass{handle(std::move(*db)), pass_err, candidate};
    }
    const core::Error& err = db.error();
    if (!bouncer_known && PgBouncerDetected() && !bouncer_retried) {
      // This attempt met a PgBouncer: the same candidate again, at its console.
      toBouncer(i);
      bouncer_known = true;
      bouncer_retried = true;
      --i;
      continue;
    }
    if (serverError(err) == nullptr) {
      // As a failed network operation: a host name that does not resolve, or
      // a refused port, drops the later candidates that would fail alike.
      cand::PruneEndpoints(list, i,
                           cand::FromDialError(err, get(*candidate, "host") + ":" + get(*candidate, "port")));
    } else if (!PgBouncerDetected()) {
      if (IsSslOffRejection(err)) {
        CredsPtr tls = cand::Variation(*candidate, {{"sslEnabled", "true"},
                                                    {"sslMode", "require"},
                                                    {"sslCert", ""},
                                                    {"sslKey", ""},
                                                    {"sslCA", ""}});
        auto again = GetDB(*tls, false, true);
        if (again) {
          cand::LogConnSuccess(*tls, i, given_db, " forcing SSL");
          return Pass{handle(std::move(*again)), pass_err, tls};
        }
        logging::Debugf("SSL retry failed err=%s", again.error().text());
      }
      const pq::Error* pe = serverError(err);
      std::string cls = pe->Code.Class().str();
      if (cls == "3D" || cls == "3F" || pe->Code == "28000") {
        for (const CredsPtr& v : cand::DatabaseVariations(*candidate, RetryDatabaseNames(*candidate))) {
          if (!v) continue;
          auto other = GetDB(*v, false, true);
          if (other) {
            cand::LogConnSuccess(*v, i, given_db, "");
            return Pass{handle(std::move(*other)), pass_err, v};
          }
        }
      }
    }
    if (i == 0) {
      size_t left = 0;
      for (const auto& c : list) left += c ? 1 : 0;
      cand::LogConnFailure(
          "connection failed for ",
          core::Sprintf("; will try up to %d variations to find usable connection parameters",
                        left > 0 ? left - 1 : 0),
          *candidate, err);
    } else {
      cand::LogConnFailure(core::Sprintf("(variation %d) failed for ", i), "", *candidate, err);
    }
  }
  return Pass{nullptr, pass_err, nullptr};
}

}  // namespace agents::ri_rizar_oreruru::driver
