// setup_user.cc: creating the monitoring role from administrator credentials.
//
// The role's password is generated here and handed to the server only as a
// verifier (SCRAM-SHA-256 from server 10 on, MD5 before), so neither the SQL
// text nor the server's statement log ever holds it; it leaves the process
// only in the credentials returned to the connect loop, which stores them
// with the service.
#include "agents/metricagent/password/password.h"
#include "agents/ri-rizar-oreruru/driver/driver.h"
#include "agents/ri-rizar-oreruru/helper-funcs/installer.h"
#include "core/format.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::driver {
namespace {

std::string get(const Creds& c, const char* key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

core::Error wrapped(std::string_view what, const core::Error& err) {
  return err.WrapAs(core::Sprintf("%s in SetupUser: %s", what, err.text()));
}

}  // namespace

core::Result<Creds> Driver::SetupUser(const Creds& admin, std::string_view /*binding*/) {
  logging::Println("received root credentials, setting up a monitoring user.");
  logging::Debugln("SetupUser: connecting with root credentials");
  auto db = GetDB(admin, /*quiet=*/true, /*read_only=*/false);
  if (!db) return wrapped("error connecting to DB as root", db.error());
  // The set-up handle is ours alone: released on every way out.
  struct Closer {
    sqlgate::DB& db;
    ~Closer() { (void)db.Close(); }
  } closer{*db};

  if (s_.enable_stat_stmts) {
    logging::Debugln("off-host install; ensuring pg_stat_statements extension is installed.");
    // The extension goes where the server's own search_path for this
    // database puts it (the session's is the catalogue's alone, where no
    // view may be made); the installer refuses a schema it cannot trust.
    auto tx = db->Begin();
    if (!tx) return wrapped("error creating pg_stat_statements view", tx.error());
    for (const char* s : {"SET LOCAL search_path TO DEFAULT", "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"}) {
      if (auto r = tx->Exec(s); !r) {
        (void)tx->Rollback();
        return wrapped("error creating pg_stat_statements view", r.error());
      }
    }
    if (auto st = tx->Commit(); !st) return wrapped("error creating pg_stat_statements view", st.error());
  }
  logging::Printf("setting up helper functions (remote=%t)", s_.enable_stat_stmts);
  if (auto st = helper_funcs::SetupFunctions(*db, s_.enable_stat_stmts); !st) return st.error();

  auto pass = metricagent::password::Generate(16);
  if (!pass) return wrapped("error generating user password", pass.error());

  // Servers before 10 know no SCRAM verifiers.
  int64_t version_num = 0;
  if (auto st = db->QueryRow("SHOW server_version_num").Scan(&version_num); !st) {
    return wrapped("error creating user", st.error());
  }
  std::string verifier;
  if (version_num >= 100000) {
    auto v = ScramVerifier(*pass);
    if (!v) return wrapped("error generating user password", v.error());
    verifier = *v;
  } else {
    verifier = Md5Verifier(*pass, kMonitoringUser);
  }
  // The role and its grants commit together. The password is known only to
  // this run until the connect loop stores it, and a later run stops at the
  // existing role: a role left behind by a failed grant (another set-up's
  // helper install updating the same functions, a lost connection, the
  // statement timeout) would lock every later set-up out for good, its
  // password lost. Rolled back, the next pass makes it again.
  auto tx = db->Begin();
  if (!tx) return wrapped("error creating user", tx.error());
  if (auto r = tx->Exec(core::Sprintf(
          "CREATE ROLE %s NOCREATEDB NOCREATEROLE INHERIT LOGIN PASSWORD '%s'", kMonitoringUser, verifier));
      !r) {
    (void)tx->Rollback();
    return wrapped("error creating user", r.error());
  }
  // USAGE on the schema alone runs no helper: the installer revokes EXECUTE
  // from PUBLIC, so the role gets EXECUTE on the schema's functions too.
  logging::Debugln("SetupUser:", core::Sprintf("GRANT USAGE ON SCHEMA quorvantide TO %s", kMonitoringUser));
  if (auto st = helper_funcs::GrantHelperAccess(*tx, kMonitoringUser); !st) {
    (void)tx->Rollback();
    return wrapped("error granting privileges to monitoring user", st.error());
  }
  if (auto st = tx->Commit(); !st) return wrapped("error creating user", st.error());
  logging::Debugln("SetupUser: user creation complete, returning credentials.");
  return Creds{{"user", kMonitoringUser},
               {"pass", *pass},
               {"db", get(admin, "db")},
               {"host", get(admin, "host")},
               {"port", get(admin, "port")}};
}

}  // namespace agents::ri_rizar_oreruru::driver
