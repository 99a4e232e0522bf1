// stat_stmts.cc: is pg_stat_statements loaded, installed and readable?
#include "agents/ri-rizar-oreruru/statements/stat_stmts.h"

#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "log/log.h"
#include "sql/sql.h"

namespace agents::ri_rizar_oreruru::statements {

namespace {
std::string installingMessage() {
  return std::string(
             "failed to find pg_stat_statements installed on server. Agent will be unable to "
             "fetch query data. If you want to set it up see ") +
         kDocsBase + "/getting-started/installing/";
}

// A statement that did not run (the server restarting, the statement timeout
// on a busy server, the connection lost) answers nothing about the extension
// or the role: reading it as a refusal switched query metrics off for the
// agent's life with a false "lacks privileges" event. They start instead, and
// their own reads try again each tick (and say what a refusal then is).
StatStmtsCheck notChecked(const core::Error& err) {
  logging::Warnln("pg_stat_statements could not be checked, starting query metrics, whose reads try again:",
                  err.text());
  return {true, ""};
}
}  // namespace

StatStmtsCheck CanGetStatStmts(sqlgate::DB& db) {
  const std::string prefix = QueryPrefix();
  sql::NullString track;
  if (auto st = db.QueryRow(prefix + "SHOW pg_stat_statements.track").Scan(&track); !st) {
    // 42704: no such setting, the library is not loaded.
    if (st.error().code() != "42704" && !IsDefiniteRefusal(st.error())) return notChecked(st.error());
    logging::Warnln("error checking whether pg_stat_statements is available:", st.error().text());
    return {false, installingMessage()};
  }
  if (!track.Valid || track.String.empty()) {
    logging::Println("pg_stat_statements not installed.");
    return {false, installingMessage()};
  }

  std::optional<core::Error> last;
  for (const char* fn : {"get_stat_statements_pk()", "get_stat_statements()"}) {
    int64_t n = 0;
    auto st = db.QueryRow(prefix + " SELECT COUNT(*) FROM quorvantide." + fn).Scan(&n);
    if (st) return {true, ""};
    last = st.error();
  }
  logging::Println(
      "failed looking for pg_stat_statements monitoring functions, will try direct SQL instead:",
      last->text());

  int64_t one = 0;
  auto st = db.QueryRow(prefix + "SELECT 1 FROM pg_stat_statements LIMIT 1").Scan(&one);
  if (st || st.error().Is(sql::ErrNoRows())) return {true, ""};
  // The view was read, but the text of some entry could not be converted to
  // this database's encoding: a statement recorded in a SQL_ASCII database
  // with bytes that are not valid here. Every read of the texts fails so
  // until that entry leaves the view; the extension and the role's
  // privileges are fine, and the metrics and text lookups retry on their own.
  if (IsTextConversionError(st.error())) {
    logging::Warnln("pg_stat_statements texts unreadable for now:", st.error().text());
    return {true, ""};
  }
  if (st.error().code() != "55000" && !IsDefiniteRefusal(st.error())) return notChecked(st.error());
  logging::Warnln("pg_stat_statements metrics not available:", st.error().text());
  // The library is not loaded, yet SHOW answered: a pg_stat_statements.*
  // line in the configuration (or an ALTER ROLE/DATABASE ... SET) leaves a
  // placeholder setting behind. The view then refuses every reader with
  // 55000; loading the library is the remedy, not a privilege.
  if (st.error().code() == "55000") return {false, installingMessage()};
  if (st.error().code() == "42P01") {
    return {false, std::string("pg_stat_statements extension is not enabled. Agent will be "
                               "unable to fetch query data. If you want to set it up see ") +
                       kDocsBase + "/getting-started/privileges/"};
  }
  return {false, std::string("User lacks privileges to access pg_stat_statements. Agent will be "
                             "unable to fetch query data. If you want to set it up see ") +
                     kDocsBase + "/getting-started/privileges/"};
}

}  // namespace agents::ri_rizar_oreruru::statements
