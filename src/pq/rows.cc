// rows.cc: row descriptions, command tags, and reading result rows.
#include "pq/rows.h"

#include <charconv>

#include "pq/error.h"
#include "pq/stmt.h"
#include "pq/value.h"
#include "pq/protocol.h"

namespace pq {

namespace {

// The one RowDescription parser. A statement's description carries no
// formats worth keeping (always text), so `fmts` may be null.
void parseRowDescription(ReadBuf r, std::vector<std::string>* names, std::vector<FieldDesc>* typs,
                         std::vector<int16_t>* fmts) {
  uint16_t n = r.Int16();
  // Each column takes at least 19 bytes: a short body cannot make us reserve much.
  if (static_cast<size_t>(n) * 19 > r.Size()) RaiseViolation("invalid message format; RowDescription too short");
  names->clear();
  typs->clear();
  names->reserve(n);
  typs->reserve(n);
  if (fmts != nullptr) {
    fmts->clear();
    fmts->reserve(n);
  }
  for (uint16_t i = 0; i < n; ++i) {
    names->emplace_back(r.String());
    r.Next(6);
    FieldDesc fd;
    fd.oid = r.Oid();
    fd.len = r.Int16();
    fd.mod = r.Int32();
    typs->push_back(fd);
    auto fmt = static_cast<int16_t>(r.Int16());
    if (fmts != nullptr) fmts->push_back(fmt);
  }
  r.ExpectEnd("RowDescription");
}

}  // namespace

RowsHeader ParsePortalRowDescribe(ReadBuf r) {
  RowsHeader h;
  parseRowDescription(r, &h.col_names, &h.col_typs, &h.col_fmts);
  return h;
}

const std::shared_ptr<const RowsHeader>& EmptyRowsHeader() {
  static const auto* empty = new std::shared_ptr<const RowsHeader>(std::make_shared<const RowsHeader>());
  return *empty;
}

std::shared_ptr<const RowsHeader> Conn::SharedRowDescription(ReadBuf r, bool statement) {
  // Larger descriptions (hundreds of columns) are rare and not worth the
  // memory they would pin.
  constexpr size_t kMaxKept = 4096;
  const char kind = !statement ? 'P' : disable_prepared_binary_result_ ? 'T' : 'S';
  std::string_view raw = r.Rest();
  for (const auto& d : descriptions_) {
    if (d.kind == kind && d.header && d.raw == raw) return d.header;
  }
  auto h = std::make_shared<RowsHeader>();
  if (statement) {
    ParseStatementRowDescribe(r, &h->col_names, &h->col_typs);
    DecideColumnFormats(h->col_typs, disable_prepared_binary_result_, &h->col_fmts, &h->bind_formats);
  } else {
    parseRowDescription(r, &h->col_names, &h->col_typs, &h->col_fmts);
  }
  if (raw.size() <= kMaxKept) {
    auto& slot = descriptions_[next_description_];
    next_description_ = (next_description_ + 1) % descriptions_.size();
    slot.kind = kind;
    slot.raw.assign(raw);
    slot.header = h;
  }
  return h;
}

void ParseStatementRowDescribe(ReadBuf r, std::vector<std::string>* names, std::vector<FieldDesc>* typs) {
  parseRowDescription(r, names, typs, /*fmts=*/nullptr);
}

std::string_view CommandTag(ReadBuf r) {
  std::string_view tag = r.String();
  r.ExpectEnd("CommandComplete");
  return tag;
}

sql::ExecResult NoRows() { return sql::ExecResult(ErrNoLastInsertID(), ErrNoRowsAffected()); }

std::pair<sql::ExecResult, std::string> ParseComplete(Conn& cn, std::string_view tag) {
  // "MERGE n" (PostgreSQL 15 on) counts the rows inserted, updated and
  // deleted together; without it a MERGE read as touching none.
  static constexpr std::string_view kPrefixes[] = {"SELECT ", "UPDATE ", "DELETE ", "FETCH ",
                                                   "MOVE ",   "COPY ",   "MERGE "};
  // Views until the one string returned: this runs once per statement.
  std::string_view count;
  std::string_view command = tag;
  bool found = false;
  for (std::string_view p : kPrefixes) {
    if (tag.starts_with(p)) {
      count = tag.substr(p.size());
      command = p.substr(0, p.size() - 1);
      found = true;
      break;
    }
  }
  if (!found && tag.starts_with("INSERT ")) {
    // "INSERT oid rows": exactly three words.
    constexpr size_t kFirst = 6;  // the space after INSERT
    size_t second = tag.find(' ', kFirst + 1);
    if (second == std::string_view::npos || tag.find(' ', second + 1) != std::string_view::npos) {
      cn.Retire("unexpected INSERT command tag %s", tag);
    }
    count = tag.substr(second + 1);
    command = "INSERT";
    found = true;
  }
  if (!found) return {sql::ExecResult::Affected(0), std::string(command)};
  int64_t n = 0;
  std::string_view digits = count;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    cn.Retire("could not parse commandTag: parsing %q: %s", count,
           ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  return {sql::ExecResult::Affected(neg ? -n : n), std::string(command)};
}

bool Rows::next(std::span<sql::Value> dest) {
  for (;;) {
    ReadBuf r;
    char t = cn_->Recv1(&r);
    switch (t) {
      case msg::kErrorResponse:
        err_ = ParseError(r.Rest()).ToError();
        continue;
      case msg::kCommandComplete: {
        auto [res, tag] = ParseComplete(*cn_, CommandTag(r));
        result_ = std::move(res);
        tag_ = std::move(tag);
        continue;
      }
      case msg::kEmptyQueryResponse:
        r.ExpectEnd("EmptyQueryResponse");
        continue;
      case msg::kDataRow: {
        uint16_t n = r.Int16();
        if (err_) {
          cn_->Retire("unexpected DataRow after error %s", err_->text());
        }
        size_t cols = std::min<size_t>(n, dest.size());
        const RowsHeader& h = *header_;
        if (cols > h.col_typs.size()) {
          RaiseViolation("DataRow has more columns than its RowDescription");
        }
        for (size_t i = 0; i < cols; ++i) {
          int32_t len = r.Int32();
          if (len == -1) {
            dest[i] = sql::Null{};
            continue;
          }
          if (len < -1) RaiseViolation("invalid message format; negative value length in DataRow");
          std::string_view bytes = r.Next(len);
          Decode(cn_->parameter_status, bytes, h.col_typs[i].oid, h.col_fmts[i], &dest[i]);
        }
        if (cols == n) r.ExpectEnd("DataRow");
        return true;
      }
      case msg::kRowDescription:
        next_ = cn_->SharedRowDescription(r, /*statement=*/false);
        return false;
      case msg::kReadyForQuery:
        cn_->ProcessReadyForQuery(r);
        done_ = true;
        if (err_) {
          core::Error e = *err_;
          err_.reset();
          RaiseServer(*e.As<Error>());
        }
        return false;
      default: {
        core::Error e = Fmterrorf("unexpected message after execute: %q", t);
        if (t == msg::kCopyInResponse) {
          // A COPY FROM STDIN later in the query text: the server now waits
          // for copy data and sends nothing more, so Close, which reads the
          // response to its end, would wait for ever. Failing the copy makes
          // the server end it with an error and its ReadyForQuery.
          WriteBuf w = cn_->StartMessage(msg::kCopyFail);
          w.String(e.text());
          cn_->Send(w);
        }
        Raise(std::move(e));
      }
    }
  }
}

core::Result<bool> Rows::Next(std::span<sql::Value> dest) {
  if (done_) return false;
  if (cn_->Bad()) return ErrBadConn();
  return cn_->Guard([&]() -> core::Result<bool> { return next(dest); });
}

core::Status Rows::Close() {
  core::Status out;
  for (;;) {
    auto r = Next({});
    if (!r) {
      out = r.error();
      // The response was not read to its end: what is left of it would be
      // taken for the answer to the connection's next statement.
      if (!done_) cn_->MarkBad();
      break;
    }
    if (*r) continue;
    if (done_) break;
    // A further result set began: read through it as well.
    if (next_) header_ = std::move(next_);
  }
  if (finish_) {
    auto f = std::move(finish_);
    finish_ = nullptr;
    f();
  }
  return out;
}

core::Result<bool> Rows::NextResultSet() {
  if (!next_) return false;
  header_ = std::move(next_);
  return true;
}

std::string Rows::ColumnTypeDatabaseTypeName(size_t i) const { return ColumnTypeName(header_->col_typs.at(i)); }
std::optional<int64_t> Rows::ColumnTypeLength(size_t i) const { return ColumnLength(header_->col_typs.at(i)); }
std::optional<std::pair<int64_t, int64_t>> Rows::ColumnTypePrecisionScale(size_t i) const {
  return ColumnPrecisionScale(header_->col_typs.at(i));
}
sql::ScanType Rows::ColumnTypeScanType(size_t i) const { return ColumnScanType(header_->col_typs.at(i)); }

}  // namespace pq
