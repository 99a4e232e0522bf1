// main.cc: pqcli, a developer tool that runs statements through the system's
// own PostgreSQL client and prints results tab-separated.
//
//   pqcli ping DSN
//   pqcli query [--timeout D] DSN SQL [ARGS...]
//   pqcli script DSN < file.sql          one connection, statement by statement
//   pqcli tx [--isolation LEVEL] [--read-only] DSN SQL [ARGS...]
//   pqcli copy DSN "COPY t FROM STDIN" < rows.tsv
//
// DSN is a key=value list or a postgres:// URL (the PG* variables apply).
// Errors print "error: <text>" and, for a server error, "sqlstate: <code>
// <name>"; the exit status is then 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/format.h"
#include "pq/connect.h"
#include "pq/driver.h"
#include "pq/error.h"
#include "pq/rows.h"
#include "pq/value.h"
#include "split.h"
#include "sql/sql.h"
#include "common/output.h"

namespace {

// Returns 2, which sets a wrong command line apart from the 1 that fail() gives for an operation
// that went wrong.
int usage() {
  std::cerr << "usage:\n"
               "  pqcli ping DSN\n"
               "  pqcli query [--timeout D] DSN SQL [ARGS...]\n"
               "  pqcli script DSN < file.sql\n"
               "  pqcli tx [--isolation LEVEL] [--read-only] DSN SQL [ARGS...]\n"
               "  pqcli copy DSN \"COPY ... FROM STDIN\" < rows.tsv\n"
               "LEVEL: default, read-uncommitted, read-committed, write-committed,\n"
               "       repeatable-read, snapshot, serializable, linearizable, or 0-7\n";
  return 2;
}

// Flushes standard output first, so that rows already printed come out ahead of the error text. It
// returns the exit status, which lets a command end with "return fail(...)".
int fail(const core::Error& e) {
  std::cout.flush();
  std::cerr << "error: " << e.text() << "\n";
  // As gives null when e holds no pq::Error, for instance for a bad --timeout value, and then no
  // sqlstate line is printed.
  if (const pq::Error* pe = e.As<pq::Error>()) {
    std::cerr << "sqlstate: " << pe->Code.str() << " " << pe->Code.Name() << "\n";
  }
  return 1;
}

// The column's type name matters for byte values alone: a BYTEA column is shown as \x and hex
// digits, while the bytes of any other type are printed as they came, since they are taken to be
// text already.
std::string valueText(const sql::Value& v, const std::string& type_name) {
  switch (sql::KindOf(v)) {
    case sql::Kind::kNull: return "NULL";
    case sql::Kind::kInt64: return std::to_string(std::get<int64_t>(v));
    case sql::Kind::kDouble: return core::FormatFloat(std::get<double>(v));
    case sql::Kind::kBool: return std::get<bool>(v) ? "t" : "f";
    case sql::Kind::kBytes: {
      const auto& b = std::get<sql::Bytes>(v);
      std::string s(b.begin(), b.end());
      if (type_name == "BYTEA") return "\\x" + core::Sprintf("%x", s);
      return s;
    }
    case sql::Kind::kText: return std::get<std::string>(v);
    case sql::Kind::kTime: return pq::FormatTimestamp(std::get<sql::Time>(v));
  }
  return "";
}

// Prints every row of every result set; returns the error that ended them.
core::Status printRows(sql::Rows& rows) {
  // The first result set is current from the start, so its rows are read before NextResultSet is
  // asked for another. Columns can differ from set to set, which is why the types and buffers are
  // built anew on each pass.
  do {
    auto types = rows.ColumnTypes();
    if (!types) return types.error();
    std::vector<sql::Value> vals(types->size());
    std::vector<sql::Dest> dests;
    // Each destination points at an element of vals, so vals must keep its size while dests is in
    // use. ScanInto overwrites the same elements for each row.
    for (auto& v : vals) dests.emplace_back(&v);
    while (rows.Next()) {
      if (auto st = rows.ScanInto(dests); !st) return st;
      for (size_t i = 0; i < vals.size(); ++i) {
        if (i > 0) std::cout << '\t';
        std::cout << valueText(vals[i], (*types)[i].database_type_name);
      }
      std::cout << '\n';
    }
    // Next returns false at the end of the rows and also on a failure. Err tells the two apart
    // before the loop moves on to another result set.
    if (auto st = rows.Err(); !st) return st;
  } while (rows.NextResultSet());
  return rows.Err();
}

// Arguments stay strings whatever they look like: 42 on the command line is sent as the text "42",
// not as an int64.
std::vector<sql::Value> textArgs(const std::vector<std::string>& args) {
  return std::vector<sql::Value>(args.begin(), args.end());
}

// Accepts a name or its index. "Read_Committed" becomes "read-committed", which is kNames[2], so
// it gives the same level as "2". The index is cast straight to the enum, so the order of kNames
// must match the values of sql::IsolationLevel.
core::Result<sql::IsolationLevel> parseIsolation(std::string s) {
  // The inner cast is needed because std::tolower is undefined for a negative char, which a
  // non-ASCII byte can be.
  for (char& c : s) c = c == ' ' || c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* kNames[] = {"default",         "read-uncommitted", "read-committed", "write-committed",
                                 "repeatable-read", "snapshot",         "serializable",   "linearizable"};
  for (int i = 0; i < 8; ++i) {
    if (s == kNames[i] || s == std::to_string(i)) return static_cast<sql::IsolationLevel>(i);
  }
  return core::Error("unknown isolation level " + s);
}

// Registers the driver before Open looks it up by the name "postgres".
core::Result<sql::DB> openDB(const std::string& dsn) {
  pq::RegisterDriver();
  auto db = sql::Open("postgres", dsn);
  if (!db) return db.error();
  db->SetMaxIdleConns(1);
  return db;
}

int cmdPing(const std::string& dsn) {
  auto db = openDB(dsn);
  if (!db) return fail(db.error());
  if (auto st = db->Ping(); !st) return fail(st.error());
  std::cout << "ok\n";
  return 0;
}

// Failures after the context is made are kept in rc instead of returned at once, so that every
// path reaches the cancel call at the end.
int cmdQuery(const std::string& dsn, const std::string& q, const std::vector<std::string>& args,
             std::optional<core::Duration> timeout) {
  auto db = openDB(dsn);
  if (!db) return fail(db.error());
  core::Context ctx = core::Context::Background();
  std::function<void()> cancel;
  if (timeout) std::tie(ctx, cancel) = core::WithTimeout(ctx, *timeout);
  auto vals = textArgs(args);
  auto rows = db->QueryArgs(ctx, q, vals);
  int rc = 0;
  if (!rows) {
    rc = fail(rows.error());
  } else if (auto st = printRows(*rows); !st) {
    rc = fail(st.error());
  }
  // Comes after the rows have been printed, because the context covers reading them as well as
  // starting the query. Without a timeout, cancel is empty and must not be called.
  if (cancel) cancel();
  return rc;
}

// Commit is reached only when the query succeeded and all its rows were read and printed. Any
// earlier error returns without committing.
int cmdTx(const std::string& dsn, sql::TxOptions opts, const std::string& q, const std::vector<std::string>& args) {
  auto db = openDB(dsn);
  if (!db) return fail(db.error());
  auto tx = db->BeginTx(core::Context::Background(), opts);
  if (!tx) return fail(tx.error());
  auto vals = textArgs(args);
  auto rows = tx->QueryArgs(core::Context::Background(), q, vals);
  if (!rows) return fail(rows.error());
  if (auto st = printRows(*rows); !st) return fail(st.error());
  if (auto st = tx->Commit(); !st) return fail(st.error());
  return 0;
}

// One COPY text field: the escapes \t \n \r \\ (and any \x) undone; \N alone is null.
sql::Value copyField(std::string_view f) {
  // Tested on the raw field, before escapes are undone, so a field written as \\N is not null: it
  // becomes the two characters \N.
  if (f == "\\N") return sql::Null{};
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    // A backslash that ends the field has nothing to escape and is kept as it is.
    if (f[i] != '\\' || i + 1 == f.size()) {
      out.push_back(f[i]);
      continue;
    }
    char c = f[++i];
    out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c);
  }
  return out;
}

// Feeds COPY through a prepared statement inside a transaction: one ExecArgs call per input line,
// then one without arguments to end the data. An error on any line returns before Commit.
int cmdCopy(const std::string& dsn, const std::string& q) {
  auto db = openDB(dsn);
  if (!db) return fail(db.error());
  auto tx = db->Begin();
  if (!tx) return fail(tx.error());
  auto st = tx->Prepare(q);
  if (!st) return fail(st.error());
  std::string line;
  std::vector<sql::Value> fields;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fields.clear();
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      // For the last field tab is npos, and substr cuts the oversized count to what is left of the
      // line. "a", tab, tab, "b" gives three fields with an empty one in the middle, and an empty
      // line gives one empty field.
      fields.push_back(copyField(std::string_view(line).substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (auto r = st->ExecArgs(core::Context::Background(), fields); !r) return fail(r.error());
  }
  // A read error ends the lines as the end of the input does: committing then
  // would load part of the rows, or none, and call it done.
  if (std::ferror(stdin)) return fail(core::ErrnoError("read standard input", errno));
  // The call without arguments ends the COPY data, and its result holds the row count printed
  // below. The statement is closed before the commit.
  auto done = st->ExecArgs(core::Context::Background(), {});
  if (!done) return fail(done.error());
  if (auto c = st->Close(); !c) return fail(c.error());
  if (auto c = tx->Commit(); !c) return fail(c.error());
  auto n = done->RowsAffected();
  std::cout << "COPY " << (n ? *n : 0) << "\n";
  return 0;
}

bool nextSet(sql::DriverRows& rows) {
  auto r = rows.NextResultSet();
  return r.ok() && *r;
}

// Works on a driver connection directly, not through sql::DB, so session state such as SET or
// BEGIN carries over from one statement to the next. All input is read before connecting, so a
// read error runs nothing.
int cmdScript(const std::string& dsn) {
  std::stringstream in;
  in << std::cin.rdbuf();
  if (std::ferror(stdin)) return fail(core::ErrnoError("read standard input", errno));
  auto cn = pq::DialOpen(pq::NewDefaultDialer(), dsn);
  if (!cn) return fail(cn.error());
  int rc = 0;
  // SplitStatements returns strings that own their text, so the temporary made by in.str() may be
  // gone while the loop runs.
  for (const std::string& stmt : pqcli::SplitStatements(in.str())) {
    auto rows = (*cn)->Query(core::Context::Background(), stmt, {});
    if (!rows) {
      rc = fail(rows.error());
      // A failed statement does not stop the script. rc is never set back to 0, so the exit status
      // still reports it.
      continue;
    }
    auto* pr = dynamic_cast<pq::Rows*>(rows->get());
    bool failed = false;
    do {
      size_t ncols = (*rows)->Columns().size();
      std::vector<sql::Value> vals(ncols);
      for (;;) {
        auto more = (*rows)->Next(vals);
        if (!more) {
          rc = fail(more.error());
          failed = true;
          break;
        }
        if (!*more) break;
        for (size_t i = 0; i < ncols; ++i) {
          if (i > 0) std::cout << '\t';
          std::cout << valueText(vals[i], (*rows)->ColumnTypeDatabaseTypeName(i));
        }
        std::cout << '\n';
      }
    } while (!failed && (*rows)->HasNextResultSet() && nextSet(**rows));
    // After a failed read, an error from Close is not reported, so a statement prints one error at
    // most.
    if (auto st = (*rows)->Close(); !st && !failed) {
      rc = fail(st.error());
      failed = true;
    }
    if (!failed && pr != nullptr && !pr->Tag().empty()) {
      auto n = pr->Result().RowsAffected();
      std::cout << pr->Tag();
      // The count follows the tag only for commands that handle rows: an insert of three rows
      // prints "INSERT 3", while CREATE TABLE prints its tag alone.
      if (n && (pr->Tag() == "INSERT" || pr->Tag() == "UPDATE" || pr->Tag() == "DELETE" ||
                pr->Tag() == "SELECT" || pr->Tag() == "COPY" || pr->Tag() == "FETCH" || pr->Tag() == "MOVE")) {
        std::cout << " " << *n;
      }
      std::cout << "\n";
    }
  }
  (void)(*cn)->Close();
  return rc;
}

// Flags are read only between the command and the DSN. The first argument without "--" ends them,
// so a later "--x" reaches the statement as an ordinary argument.
int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string cmd = args[0];
  args.erase(args.begin());

  std::optional<core::Duration> timeout;
  sql::TxOptions tx_opts;
  while (!args.empty() && args[0].starts_with("--")) {
    std::string flag = args[0];
    args.erase(args.begin());
    if (flag == "--read-only") {
      tx_opts.read_only = true;
      continue;
    }
    if (args.empty()) return usage();
    std::string value = args[0];
    args.erase(args.begin());
    if (flag == "--timeout") {
      auto d = core::ParseDuration(value);
      if (!d) return fail(d.error());
      timeout = *d;
    } else if (flag == "--isolation") {
      auto level = parseIsolation(value);
      if (!level) return fail(level.error());
      tx_opts.isolation = *level;
    } else {
      return usage();
    }
  }

  if (cmd == "ping" && args.size() == 1) return cmdPing(args[0]);
  if (cmd == "query" && args.size() >= 2) {
    return cmdQuery(args[0], args[1], std::vector<std::string>(args.begin() + 2, args.end()), timeout);
  }
  if (cmd == "tx" && args.size() >= 2) {
    return cmdTx(args[0], tx_opts, args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (cmd == "copy" && args.size() == 2) return cmdCopy(args[0], args[1]);
  if (cmd == "script" && args.size() == 1) return cmdScript(args[0]);
  return usage();
}

}  // namespace

int main(int argc, char** argv) { return tools::FinishOutput(run(argc, argv), "error: "); }
