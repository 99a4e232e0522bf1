// pqtest_util.h: small helpers for tests that run statements on one
// connection: a query's rows as texts.
#pragma once

#include <string>
#include <vector>

#include "core/format.h"
#include "pq/conn.h"
#include "sql/driver.h"

namespace pqtest {

// A value as text: texts as they are, numbers and booleans in their plain
// form, bytes as the text they hold (name, numeric and json columns arrive as
// bytes), null as "NULL".
inline std::string Text(const sql::Value& v) {
  switch (sql::KindOf(v)) {
    case sql::Kind::kNull: return "NULL";
    case sql::Kind::kInt64: return std::to_string(std::get<int64_t>(v));
    case sql::Kind::kDouble: return core::Sprintf("%v", std::get<double>(v));
    case sql::Kind::kBool: return std::get<bool>(v) ? "true" : "false";
    case sql::Kind::kBytes: {
      const auto& b = std::get<sql::Bytes>(v);
      return std::string(b.begin(), b.end());
    }
    case sql::Kind::kText: return std::get<std::string>(v);
    case sql::Kind::kTime: return std::get<sql::Time>(v).String();
  }
  return "?";
}

// Every row of the first result set as texts; the rows are closed.
inline core::Result<std::vector<std::vector<std::string>>> QueryAll(pq::Conn& cn, std::string_view q,
                                                                     std::vector<sql::Value> args = {}) {
  auto rows = cn.Query(core::Context::Background(), q, args);
  if (!rows) return rows.error();
  std::vector<std::vector<std::string>> out;
  std::vector<sql::Value> dest((*rows)->Columns().size());
  for (;;) {
    auto more = (*rows)->Next(dest);
    if (!more) {
      (void)(*rows)->Close();
      return more.error();
    }
    if (!*more) break;
    std::vector<std::string> row;
    for (auto& v : dest) row.push_back(Text(v));
    out.push_back(std::move(row));
  }
  if (auto st = (*rows)->Close(); !st) return st.error();
  return out;
}

// The single value of a one-row, one-column query.
inline core::Result<std::string> QueryOne(pq::Conn& cn, std::string_view q, std::vector<sql::Value> args = {}) {
  auto all = QueryAll(cn, q, std::move(args));
  if (!all) return all.error();
  if (all->size() != 1 || (*all)[0].size() != 1) return core::Error("not one value");
  return (*all)[0][0];
}

}  // namespace pqtest
