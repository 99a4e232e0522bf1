// installer.cc: SetupFunctions and the role grant.
#include "agents/ri-rizar-oreruru/helper-funcs/installer.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ri-rizar-oreruru/helper-funcs/catalogue.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "core/format.h"
#include "log/log.h"
#include "sql/sql.h"

namespace agents::ri_rizar_oreruru::helper_funcs {

namespace {

// Every function runs with pg_catalog first and pg_temp last and nothing
// else: with a schema that other roles may create objects in on the path (the
// extension usually lives in public, open to every role before server 15 and
// to the database's owner after), a function or operator planted there that
// fits an expression better than the catalogue's own (CONCAT of three texts,
// an integer times a double) would run inside a function that has the
// installer's rights. The readers name the view by its schema instead.
constexpr char kSearchPath[] = "pg_catalog, pg_temp";
constexpr std::string_view kFromView = "FROM pg_stat_statements";

// True for the role `r` (of pg_roles) when objects it owns may be trusted
// with the installer's rights: a superuser, the installing role itself, a
// group whose rights a non-superuser installer inherits (the server lets a
// member act as the owner anyway; managed servers give the database and its
// schemas to an administrators' group the installer belongs to; a superuser
// has every role's rights, so for it this says nothing), or
// pg_database_owner (server 14 on) standing for such a database owner.
std::string trusts(const std::string& role) {
  return "(" + role + ".rolsuper OR " + role +
         ".rolname = current_user OR (NOT (SELECT u.rolsuper FROM pg_roles u WHERE u.rolname = "
         "current_user) AND pg_has_role(current_user, " +
         role + ".oid, 'USAGE')))";
}
std::string trustedRole() {
  return "(" + trusts("r") +
         " OR (r.rolname = 'pg_database_owner' AND EXISTS (SELECT 1 FROM pg_database d JOIN pg_roles o ON "
         "o.oid = d.datdba WHERE d.datname = current_database() AND " +
         trusts("o") + ")))";
}

// The schema quorvantide may have been made before by another role (CREATE
// SCHEMA IF NOT EXISTS then keeps it, and its owner), and so may functions in
// it (CREATE OR REPLACE keeps their owner too). The schema's owner may drop
// and replace the installed functions, a function's owner may rewrite it, and
// the monitoring role, which may run every function there, would run their
// code. The first such owner, or "" when there is none.
core::Result<std::string> untrustedHelperOwner(sqlgate::DB& admin) {
  std::string role;
  auto st = admin
                .QueryRow(std::string("SELECT r.rolname FROM (SELECT n.nspowner AS owner FROM pg_namespace n "
                                      "WHERE n.nspname = 'quorvantide' UNION ALL SELECT p.proowner FROM "
                                      "pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
                                      "n.nspname = 'quorvantide') s JOIN pg_roles r ON r.oid = s.owner "
                                      "WHERE NOT ") +
                          trustedRole() + " LIMIT 1")
                .Scan(&role);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows())) return std::string();
    return st.error();
  }
  return role;
}

// The extension's schema: its name quoted by the server (empty when the
// extension is absent), its owner, and whether that owner may be trusted;
// and which of the columns that the off-host sets tell apart its view has.
struct ViewSchema {
  std::string name;
  std::string owner;
  bool trusted = false;
  bool exec_time = false;  // total_exec_time (extension 1.8 on), else total_time
  bool queryid = false;    // queryid (extension 1.2 on)
};

std::string viewHas(const char* column) {
  return std::string(
             "EXISTS (SELECT 1 FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid WHERE "
             "c.relnamespace = e.extnamespace AND c.relname = 'pg_stat_statements' AND a.attname = '") +
         column + "' AND NOT a.attisdropped)";
}

core::Result<ViewSchema> viewSchema(sqlgate::Tx& tx) {
  ViewSchema schema;
  // pg_database_owner is named by the role it stands for.
  auto st = tx.QueryRow(std::string("SELECT quote_ident(n.nspname), CASE WHEN r.rolname = "
                                    "'pg_database_owner' THEN (SELECT o.rolname FROM pg_database d JOIN "
                                    "pg_roles o ON o.oid = d.datdba WHERE d.datname = current_database()) "
                                    "ELSE r.rolname END, ") +
                        trustedRole() + ", " + viewHas("total_exec_time") + ", " + viewHas("queryid") +
                        " FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace JOIN pg_roles r "
                        "ON r.oid = n.nspowner WHERE e.extname = 'pg_stat_statements'")
                .Scan(&schema.name, &schema.owner, &schema.trusted, &schema.exec_time, &schema.queryid);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows())) return ViewSchema();
    return st.error();
  }
  return schema;
}

// The roles that may run the helpers now and keep doing so after this run:
// granted USAGE on the schema (the owner aside) and able to run every one of
// its functions, through a grant of their own or through PUBLIC, as installs
// before the revoke below left every function. A role an operator allowed
// only some of them (the sizes, say) keeps just those through its own grants
// and is not handed the rest (other sessions' statements). Their names as the
// server quotes them.
core::Result<std::vector<std::string>> helperUsers(sqlgate::Tx& tx) {
  auto rows = tx.Query(
      "SELECT DISTINCT quote_ident(r.rolname) FROM pg_namespace n CROSS JOIN LATERAL aclexplode(n.nspacl) a "
      "JOIN pg_roles r ON r.oid = a.grantee WHERE n.nspname = 'quorvantide' AND a.privilege_type = 'USAGE' "
      "AND a.grantee <> n.nspowner AND EXISTS (SELECT 1 FROM pg_proc p WHERE p.pronamespace = n.oid) AND "
      "NOT EXISTS (SELECT 1 FROM pg_proc p WHERE p.pronamespace = n.oid AND "
      "NOT has_function_privilege(r.oid, p.oid, 'EXECUTE')) ORDER BY 1");
  if (!rows) return rows.error();
  std::vector<std::string> names;
  while (rows->Next()) {
    std::string name;
    if (auto st = rows->Scan(&name); !st) {
      (void)rows->Close();
      return st.error();
    }
    names.push_back(std::move(name));
  }
  if (auto err = rows->Err(); !err.ok()) {
    (void)rows->Close();
    return err.error();
  }
  if (auto st = rows->Close(); !st) return st.error();
  return names;
}

// The catalogue's statements quote each body with $$ ... $$ and hold no other "$$".
constexpr std::string_view kBodyOpen = "AS\n$$";
constexpr std::string_view kBodyClose = "$$ LANGUAGE ";

// The statement with each read of the view (or of its function, which takes
// exactly one boolean) qualified by the extension's schema.
//
// The name goes into the dollar-quoted body, and quote_ident leaves a "$$" in
// it as it is: the schema's owner (for public, from server 15 on, the
// database's owner) may rename it to end the body early, and the rest of the
// name would run as SQL under the installer's rights. Such a body gets a tag
// that the name does not hold.
std::string qualifyView(const std::string& statement, const std::string& schema) {
  if (schema.empty()) return statement;
  std::string out;
  size_t from = 0;
  bool qualified = false;
  for (size_t at; (at = statement.find(kFromView, from)) != std::string::npos;) {
    out.append(statement, from, at - from);
    out.append("FROM ").append(schema).append(".pg_stat_statements");
    from = at + kFromView.size();
    qualified = true;
  }
  out.append(statement, from, std::string::npos);
  if (!qualified || schema.find('$') == std::string::npos) return out;

  size_t open = out.find(kBodyOpen);
  size_t close = out.rfind(kBodyClose);
  if (open == std::string::npos || close == std::string::npos || close < open + kBodyOpen.size()) {
    return out;
  }
  std::string tag = "$qv$";
  for (int n = 1; schema.find(tag) != std::string::npos; ++n) tag = "$qv" + std::to_string(n) + "$";
  out.replace(close, 2, tag);
  out.replace(open + kBodyOpen.size() - 2, 2, tag);
  return out;
}

}  // namespace

const core::Error& ErrUntrustedOwner() {
  static const core::Error e = core::Error::Sentinel("owned by an untrusted role");
  return e;
}

core::Status SetupFunctions(sqlgate::DB& admin, bool install_off_host) {
  auto version = statements::DbVersion(admin);
  if (!version) return version.error().Wrap("error fetching version in SetupFunctions");

  auto base = GetCompatibleFunctions(*version, BaseFuncSets());
  if (!base) return base.error().Wrap("error finding compatible helper functions in SetupFunctions");
  const FuncSet* off_set = nullptr;
  if (install_off_host) {
    auto off = GetCompatibleFunctions(*version, OffHostFuncSets());
    if (!off) {
      return off.error().Wrap(
          "error finding compatible off-host helper functions in SetupFunctions");
    }
    off_set = off->set;
  }

  logging::Printf("Installing version %s helper functions", base->key.String());

  if (auto r = admin.Exec("CREATE SCHEMA IF NOT EXISTS quorvantide"); !r) {
    return r.error().Wrap("error creating quorvantide schema in SetupFunctions");
  }
  auto other = untrustedHelperOwner(admin);
  if (!other) return other.error().Wrap("error creating quorvantide schema in SetupFunctions");
  if (!other->empty()) {
    return ErrUntrustedOwner()
        .WrapAs(core::Sprintf("the schema quorvantide or a function in it belongs to the role %q, which is "
                              "neither a superuser nor the installing role or a group it inherits from; drop the "
                              "schema or give it and its functions to the installing role",
                              *other))
        .Wrap("error creating quorvantide schema in SetupFunctions");
  }
  auto tx = admin.Begin();
  if (!tx) return tx.error().Wrap("error starting transaction in SetupFunctions");

  auto schema = viewSchema(*tx);
  if (!schema) {
    (void)tx->Rollback();
    return schema.error().Wrap("error finding the pg_stat_statements schema in SetupFunctions");
  }
  // The readers name the view by its schema's name, which the schema's owner
  // may change: renamed away and replaced by a schema of its own, whose
  // pg_stat_statements runs its functions, the readers would run them with
  // the installer's rights. So they go only into a schema a trusted role owns.
  if (install_off_host && !schema->name.empty() && !schema->trusted) {
    (void)tx->Rollback();
    return ErrUntrustedOwner()
        .WrapAs(core::Sprintf("the pg_stat_statements extension's schema %s belongs to the role %q, which is "
                              "neither a superuser nor the installing role or a group it inherits from; move the "
                              "extension to a schema such a role owns (ALTER EXTENSION pg_stat_statements SET "
                              "SCHEMA ...)",
                              schema->name, schema->owner))
        .Wrap("error finding the pg_stat_statements schema in SetupFunctions");
  }
  // The extension's version is its own: pg_upgrade and a new server leave
  // it at the version it had until ALTER EXTENSION ... UPDATE, and the view
  // then keeps that version's columns (total_time until 1.8). Readers
  // written for the server's version would name columns the view lacks,
  // and the server refuses the whole run on every set-up; the set for the
  // newest server whose extension has that layout reads it instead.
  if (off_set != nullptr && !schema->name.empty() && (!schema->exec_time || !schema->queryid)) {
    core::version::Version fits = *version;
    if (!schema->exec_time) fits = std::min(fits, core::version::Must("10.0.0"));
    if (!schema->queryid) fits = std::min(fits, core::version::Must("9.2.0"));
    auto off = GetCompatibleFunctions(fits, OffHostFuncSets());
    if (!off) {
      (void)tx->Rollback();
      return off.error().Wrap("error finding compatible off-host helper functions in SetupFunctions");
    }
    if (off->set != off_set) {
      logging::Printf("pg_stat_statements has an older layout; installing version %s off-host helper functions",
                      off->key.String());
      off_set = off->set;
    }
  }
  std::vector<const std::string*> todo;
  for (const auto& s : base->set->statements) todo.push_back(&s);
  if (off_set != nullptr) {
    for (const auto& s : off_set->statements) todo.push_back(&s);
  }
  // Read before the first statement: a function made new by this run is
  // executable by PUBLIC until the revoke.
  auto users = helperUsers(*tx);
  if (!users) {
    (void)tx->Rollback();
    return users.error().Wrap("error creating helper function in SetupFunctions");
  }
  for (const std::string* s : todo) {
    if (auto r = tx->Exec(qualifyView(*s, schema->name) + " SET search_path = " + kSearchPath); !r) {
      (void)tx->Rollback();
      return r.error().Wrap("error creating helper function in SetupFunctions");
    }
  }
  // New functions are executable by PUBLIC by default; these hand out other
  // sessions' data with the owner's rights, so only granted roles may run them.
  if (auto r = tx->Exec("REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA quorvantide FROM PUBLIC"); !r) {
    (void)tx->Rollback();
    return r.error().Wrap("error revoking helper function access in SetupFunctions");
  }
  // A monitoring role that ran the helpers before keeps running them, the
  // functions this run added included: the revoke would otherwise take them
  // from a role an earlier install left on PUBLIC's right, and a repeated
  // set-up stops at the existing role before it could grant anything again.
  for (const std::string& user : *users) {
    if (auto r = tx->Exec("GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA quorvantide TO " + user); !r) {
      (void)tx->Rollback();
      return r.error().Wrap("error revoking helper function access in SetupFunctions");
    }
  }
  return tx->Commit();
}

namespace {

// On a handle or inside a transaction alike.
template <typename On>
core::Status grantHelperAccess(On& admin, std::string_view role) {
  std::string quoted;
  // The server's errors go back as they came: the monitoring-user set-up
  // puts them after its own step text, which must stay the whole story.
  if (auto st = admin.QueryRow("SELECT quote_ident($1)", std::string(role)).Scan(&quoted); !st) {
    return st.error();
  }
  for (const char* grant : {"GRANT USAGE ON SCHEMA quorvantide TO ",
                            "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA quorvantide TO "}) {
    if (auto r = admin.Exec(grant + quoted); !r) return r.error();
  }
  return core::Ok();
}

}  // namespace

core::Status GrantHelperAccess(sqlgate::DB& admin, std::string_view role) { return grantHelperAccess(admin, role); }

core::Status GrantHelperAccess(sqlgate::Tx& admin, std::string_view role) { return grantHelperAccess(admin, role); }

}  // namespace agents::ri_rizar_oreruru::helper_funcs
