// sqlgate.cc: operation slots, their waiters and usage watchers, and the
// holders that give slots back.
#include "sqlgate/sqlgate.h"

#include <mutex>

#include "core/finally.h"
#include "core/panic.h"
#include "core/select.h"
#include "core/task.h"
#include "core/timer.h"

namespace sqlgate {

namespace {

std::shared_mutex g_mu;
int64_t g_concurrency = 0;

}  // namespace

void SetConcurrency(int64_t n) {
  std::unique_lock lk(g_mu);
  g_concurrency = n < 1 ? 0 : n;
}

int64_t Concurrency() {
  std::shared_lock lk(g_mu);
  return g_concurrency;
}

// ---- Slots ---------------------------------------------------------------------

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
    held_ = o.held_;
    stop_ = std::move(o.stop_);
    o.held_ = false;
    o.stop_.reset();
  }
  return *this;
}

void Slot::Release() {
  if (!held_) return;
  held_ = false;
  if (s_ && s_->sem) s_->sem->Release();
  if (stop_) {
    (void)stop_->TrySend(true);
    stop_->Close();
    stop_.reset();
  }
  s_.reset();
}

Slot State::Take() {
  Slot slot;
  slot.s_ = shared_from_this();
  slot.held_ = true;
  if (sem && !sem->TryAcquire()) {
    // Time is read only when the operation has to wait.
    auto start = clock->Steady();
    sem->Acquire();
    auto waited = clock->Steady() - start;
    // The send waits for a reader, so it runs outside the lock: a setter that
    // replaces the queue then closes it under a waiting send, which ends that
    // send, instead of waiting behind it.
    std::optional<core::Chan<core::Duration>> report;
    {
      std::shared_lock lk(block_mu);
      report = block_ch;
    }
    if (report) (void)report->Send(waited);
  }
  core::Duration timeout{0};
  {
    std::shared_lock lk(usage_mu);
    timeout = usage_timeout;
  }
  if (timeout > core::Duration::zero()) {
    core::Chan<bool> stop(1);
    slot.stop_ = stop;
    std::string stack = core::CurrentStack(2);
    auto self = shared_from_this();
    // The timeout counts from the taking, not from when the watcher runs.
    auto timer = std::make_shared<core::Timer>(timeout, *clock);
    watchers.fetch_add(1);
    // A watcher that cannot start (the thread limit) is not alive.
    bool started = false;
    core::Finally uncount{[&] {
      if (!started) watchers.fetch_sub(1);
    }};
    core::StartTask("sqlgate-usage", [self, stop, timer, stack = std::move(stack)]() mutable {
      bool fired = false;
      core::Select()
          .Recv(stop, [](std::optional<bool>) {})
          .Done(timer->Fired(), [&] { fired = true; })
          .Wait();
      timer.reset();
      // A slot given back in the same instant is not reported.
      if (fired && !stop.Closed()) {
        // Sent outside the lock, as the block report is: switching the
        // reports off does not wait for this one to be read.
        std::optional<core::Chan<std::string>> report;
        {
          std::shared_lock lk(self->usage_mu);
          report = self->usage_ch;
        }
        if (report) (void)report->Send(std::move(stack));
      }
      self->watchers.fetch_sub(1);
    });
    started = true;
  }
  return slot;
}

// ---- Holders -------------------------------------------------------------------

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    (void)Close();
    rows_ = std::move(o.rows_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

Rows::~Rows() {
  // The connection goes back to the pool before the slot does, so the next
  // slot holder finds it idle.
  if (slot_.Held()) (void)rows_.Close();
  slot_.Release();
}

bool Rows::Next() {
  if (!slot_.Held()) return false;
  if (rows_.Next()) return true;
  slot_.Release();
  return false;
}

core::Status Rows::Close() {
  auto st = rows_.Close();
  slot_.Release();
  return st;
}

Row& Row::operator=(Row&& o) noexcept {
  if (this != &o) {
    (void)row_.Close();
    slot_.Release();
    row_ = std::move(o.row_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

Row::~Row() {
  if (slot_.Held()) (void)row_.Close();
  slot_.Release();
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (slot_.Held()) (void)tx_.Rollback();
    slot_.Release();
    tx_ = std::move(o.tx_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

Tx::~Tx() {
  if (slot_.Held()) (void)tx_.Rollback();
  slot_.Release();
}

core::Status Tx::Commit() {
  auto st = tx_.Commit();
  slot_.Release();
  return st;
}

core::Status Tx::Rollback() {
  auto st = tx_.Rollback();
  slot_.Release();
  return st;
}

// ---- Handle --------------------------------------------------------------------

core::Result<DB> Open(std::string_view driver, std::string_view data_source, core::Clock& clock) {
  auto db = sql::Open(driver, data_source);
  if (!db) return db.error();
  auto s = std::make_shared<State>();
  s->db = *db;
  s->clock = &clock;
  int64_t n = Concurrency();
  if (n > 0) {
    s->sem = std::make_unique<core::FairSemaphore>(n);
    s->db.SetMaxIdleConns(n);
    s->max_conns = n;
  }
  return DB(std::move(s));
}

void DB::SetMaxIdleConns(int64_t n) {
  if (s_ && !s_->sem) s_->db.SetMaxIdleConns(n);
}

void DB::SetBlockDurationCh(std::optional<core::Chan<core::Duration>> ch) {
  std::unique_lock lk(s_->block_mu);
  if (s_->block_ch) s_->block_ch->Close();
  s_->block_ch = std::move(ch);
}

void DB::SetUsageTimeout(std::optional<core::Chan<std::string>> ch, core::Duration timeout) {
  std::unique_lock lk(s_->usage_mu);
  s_->usage_timeout = ch ? timeout : core::Duration::zero();
  s_->usage_ch = std::move(ch);
}

core::Status DB::Ping() {
  auto slot = s_->Take();
  return s_->db.Ping();
}

core::Result<Stmt> DB::Prepare(std::string_view query) {
  auto slot = s_->Take();
  auto st = s_->db.Prepare(query);
  if (!st) return st.error();
  return Stmt(std::move(*st), s_);
}

core::Result<Tx> DB::BeginTx(sql::TxOptions opts) {
  auto slot = s_->Take();
  auto tx = s_->db.BeginTx(core::Context::Background(), std::move(opts));
  if (!tx) return tx.error();
  return Tx(std::move(*tx), std::move(slot));
}

}  // namespace sqlgate
