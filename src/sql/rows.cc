// rows.cc: reading result sets row by row, and the single row of QueryRow.
#include "sql/rows.h"

#include "core/format.h"
#include "sql/internal.h"

namespace sql {

namespace {

// Requires: c.Lock() held. The bodies of Rows::Next and Rows::ScanInto, shared
// with Row::ScanInto, which holds the lock once for all of its work. Inlined:
// they run for every row, and a call layer there cost a fifth of the scan.
[[gnu::always_inline]] inline bool nextLocked(RowsCore& c) {
  if (c.closed) return false;
  c.have_row = false;
  if (c.set_ended) return false;  // waiting for NextResultSet
  auto r = c.dr->Next(c.values);
  if (!r) {
    c.err = r.error();
    (void)c.CloseLocked();
    return false;
  }
  if (!*r) {
    c.set_ended = true;
    // Stay open only when a further result set waits to be switched to.
    if (!c.dr->HasNextResultSet()) (void)c.CloseLocked();
    return false;
  }
  c.have_row = true;
  return true;
}

[[gnu::always_inline]] inline core::Status scanLocked(RowsCore& c, std::span<const Dest> targets) {
  if (c.closed) return ErrRowsClosed();
  if (!c.have_row) return core::Error("sql: Scan called without calling Next");
  if (targets.size() != c.values.size()) {
    return ErrScanMismatch().WrapAs(core::Sprintf("sql: expected %d destination arguments in Scan, not %d",
                                                  c.values.size(), targets.size()));
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string* scratch = nullptr;
    if (targets[i].type() == Dest::Type::kRaw) {
      // The texts RawBytes targets view are made on the first scan that has
      // one (most never do, and the area cost an allocation per query). Still
      // short here means no earlier target of this scan views it: growing it
      // cannot move a text that is in use.
      if (c.scratch.size() < targets.size()) c.scratch.resize(targets.size());
      scratch = &c.scratch[i];
    }
    if (auto st = targets[i].Assign(c.values[i], scratch); !st) {
      return ErrScanMismatch().WrapAs(core::Sprintf("sql: Scan error on column index %d, name %q: %s", i,
                                                    c.ColumnNames()[i], st.error().text()));
    }
  }
  return core::Ok();
}

}  // namespace

void RowsCore::ResetColumns() {
  values.resize(dr->NumColumns());
  columns_.clear();
  columns_known_ = false;
  set_ended = false;
}

const std::vector<std::string>& RowsCore::ColumnNames() {
  if (!columns_known_) {
    columns_ = dr->Columns();
    columns_known_ = true;
  }
  return columns_;
}

core::Status RowsCore::CloseLocked(std::optional<core::Error> reason) {
  if (closed) return core::Ok();
  closed = true;
  have_row = false;
  core::Status st = dr ? dr->Close() : core::Ok();
  // The driver rows refer to the connection: end them before it goes back.
  dr.reset();
  if (reason && !err) err = std::move(reason);
  core::Status last = st;
  if (last && err && err->Is(ErrBadConn())) last = *err;
  if (!in_tx) lease.Release(last);
  return st;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    (void)Close();
    core_ = std::move(o.core_);
  }
  return *this;
}

Rows::~Rows() { (void)Close(); }

bool Rows::Next() {
  if (!core_) return false;
  auto& c = *core_;
  auto lk = c.Lock();
  return nextLocked(c);
}

bool Rows::NextResultSet() {
  if (!core_) return false;
  auto& c = *core_;
  auto lk = c.Lock();
  if (c.closed) return false;
  c.have_row = false;
  // The driver moves to a further set only once the current one is read to
  // its end; reading on after that end would decode the next set's rows with
  // this set's description, so drain only when the end has not been seen.
  while (!c.set_ended) {
    auto r = c.dr->Next(c.values);
    if (!r) {
      c.err = r.error();
      (void)c.CloseLocked();
      return false;
    }
    if (!*r) c.set_ended = true;
  }
  if (!c.dr->HasNextResultSet()) {
    (void)c.CloseLocked();
    return false;
  }
  auto r = c.dr->NextResultSet();
  if (!r) {
    c.err = r.error();
    (void)c.CloseLocked();
    return false;
  }
  if (!*r) {
    (void)c.CloseLocked();
    return false;
  }
  c.ResetColumns();
  return true;
}

core::Status Rows::Err() const {
  if (!core_) return core::Ok();
  auto lk = core_->Lock();
  if (core_->err) return *core_->err;
  return core::Ok();
}

core::Result<std::vector<std::string>> Rows::Columns() const {
  if (!core_) return ErrRowsClosed();
  auto lk = core_->Lock();
  if (core_->closed) return ErrRowsClosed();
  return core_->ColumnNames();
}

core::Result<std::vector<ColumnType>> Rows::ColumnTypes() const {
  if (!core_) return ErrRowsClosed();
  auto lk = core_->Lock();
  if (core_->closed) return ErrRowsClosed();
  const auto& names = core_->ColumnNames();
  std::vector<ColumnType> out(names.size());
  for (size_t i = 0; i < out.size(); ++i) {
    auto& ct = out[i];
    ct.name = names[i];
    ct.database_type_name = core_->dr->ColumnTypeDatabaseTypeName(i);
    ct.length = core_->dr->ColumnTypeLength(i);
    ct.precision_scale = core_->dr->ColumnTypePrecisionScale(i);
    ct.nullable = core_->dr->ColumnTypeNullable(i);
    ct.scan_type = core_->dr->ColumnTypeScanType(i);
  }
  return out;
}

core::Status Rows::ScanInto(std::span<const Dest> targets) {
  if (!core_) return ErrRowsClosed();
  auto& c = *core_;
  auto lk = c.Lock();
  return scanLocked(c, targets);
}

core::Status Rows::Close() {
  if (!core_) return core::Ok();
  auto lk = core_->Lock();
  return core_->CloseLocked();
}

bool Rows::IsClosed() const {
  if (!core_) return true;
  auto lk = core_->Lock();
  return core_->closed;
}

core::Status Row::ScanInto(std::span<const Dest> targets) {
  if (err_) return *err_;
  for (const auto& t : targets) {
    if (t.type() == Dest::Type::kRaw) {
      (void)rows_.Close();
      return core::Error("sql: RawBytes isn't allowed on Row.Scan");
    }
  }
  RowsCore* c = rows_.core_.get();
  if (c == nullptr) return ErrNoRows();  // what Next on closed rows leads to
  // One lock for the row's read, scan and close (a round trip's worth of
  // lock pairs otherwise).
  core::Status st = core::Ok(), cst = core::Ok();
  {
    auto lk = c->Lock();
    if (!nextLocked(*c)) {
      std::optional<core::Error> e = c->err;
      (void)c->CloseLocked();
      if (e) return *e;
      return ErrNoRows();
    }
    st = scanLocked(*c, targets);
    cst = c->CloseLocked();
  }
  // Closed, with no error kept: let the rows go now so that the destructor
  // has nothing to lock. A further Scan reads as closed rows: ErrNoRows.
  rows_.core_.reset();
  if (!st) return st;
  return cst;
}

core::Status Row::Err() const {
  if (err_) return *err_;
  return core::Ok();
}

}  // namespace sql
