// installer.h: installs the helper functions into the schema quorvantide of
// the monitored server, with administrator rights, and grants a role their use.
//
// The functions run with their owner's rights (SECURITY DEFINER) and return
// every session's and statement's text, so nobody but the granted role may
// run them, and each runs with a fixed search_path (pg_catalog, pg_temp
// last; the readers name pg_stat_statements by its schema) so that nobody
// else's objects can stand in for the catalogue views, functions and
// operators they use.
#pragma once

#include <string_view>

#include "core/result.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::helper_funcs {

// The schema the functions live in.
inline constexpr char kSchema[] = "quorvantide";

// What an installation refuses (wrapped with the step and the details): an
// object it would build on belongs to a role that is neither a superuser nor
// the installing role or a group whose rights a non-superuser installer
// inherits (pg_database_owner counts as the database's owner).
const core::Error& ErrUntrustedOwner();

// Creates or replaces the base set (and, with install_off_host, the off-host
// set) chosen for the server's version, in one transaction (the off-host set
// no newer than the one that reads the view's layout: an extension not
// updated since an upgrade keeps the older columns), and revokes
// EXECUTE on the schema's functions from PUBLIC; a role with USAGE on the
// schema that could run all its functions before may run all of them after it
// (an earlier install, or one before the revoke, left them to PUBLIC). On
// error nothing of this run remains but the schema. The texts wrap the
// server's error with the step.
core::Status SetupFunctions(sqlgate::DB& admin, bool install_off_host);

// USAGE on the schema and EXECUTE on its functions for the role (the
// monitoring role's set-up runs this after SetupFunctions). A failure is the
// server's error, unwrapped. The transaction's form lets the grants commit
// with the role they are for.
core::Status GrantHelperAccess(sqlgate::DB& admin, std::string_view role);
core::Status GrantHelperAccess(sqlgate::Tx& admin, std::string_view role);

}  // namespace agents::ri_rizar_oreruru::helper_funcs
