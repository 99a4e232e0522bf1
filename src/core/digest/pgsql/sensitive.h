// sensitive.h: whether a statement may carry a password in clear, so that its
// text is withheld from samples. Its digest and query id are not affected.
#pragma once

#include <string_view>

namespace core::digest::pgsql {

// True for CREATE/ALTER of a role or user (CREATE USER is an alias of CREATE
// ROLE, and CREATE USER MAPPING takes a password option) whose digest mentions
// "password", whether it is the text's first statement or one after a ";".
// `verb` is the digest's verb; `digest` is already lower-cased.
bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest);

// The same, and also true for a statement that takes a connection string
// (ALTER SYSTEM SET primary_conninfo, CREATE/ALTER SUBSCRIPTION ... CONNECTION,
// the dblink functions) when its `text` holds a password: the word
// "password" in any case, or a URL with user:password@. The digest masks the
// string itself, so the text is what tells.
bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest, std::string_view text);

}  // namespace core::digest::pgsql
