// name_providers.cc: database and role names by oid. Few keys and no budget:
// every key is kept (passing failures excepted) until the query metrics say
// its object has been gone for long; a name found is read again once it is
// kNameRefresh old, since a database or role renamed keeps its oid.
#include <unordered_map>

#include "agents/action/action.h"
#include "agents/ri-rizar-oreruru/querymetrics/lookup.h"
#include "agents/ri-rizar-oreruru/querymetrics/providers.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/types.h"
#include "core/format.h"
#include "sql/null.h"

namespace agents::ri_rizar_oreruru::querymetrics {

namespace {

class NameProvider : public IDProvider {
 public:
  // `what` and `view` name the lookup in its errors: "(DbID %q pg_stat_database err) %s".
  NameProvider(sqlgate::DB db, std::string task, std::string sql, std::string what, std::string view,
               snapshot::Clearer* clearer, const core::Clock* clock)
      : db_(std::move(db)), sql_(std::move(sql)), what_(std::move(what)), view_(std::move(view)),
        clearer_(clearer), clock_(clock != nullptr ? clock : &core::RealClock()),
        table_(std::move(task), [this](const std::string& key) { return lookupOne(key); },
               [this](const std::string& key, const lookup::Node& node) {
                 {
                   std::lock_guard lk(table_.Mu());
                   if (node.err) {
                     found_at_.erase(key);
                   } else {
                     found_at_[key] = clock_->Steady();
                   }
                 }
                 // The lookup read pg_stat_database: drop the snapshot it took
                 // so the pollers sharing this connection see fresh numbers.
                 if (clearer_ != nullptr) (void)clearer_->Clear(db_);
               }) {}
  ~NameProvider() override { Close(); }

  void Close() override { table_.Close(); }

  Waiter ID(const std::string& key) override {
    lookup::NodePtr node;
    bool is_new = false;
    {
      std::lock_guard lk(table_.Mu());
      if (table_.ClosedLocked()) return lookup::FailedWaiter(core::ErrClosed());
      auto& map = table_.Map();
      auto it = map.find(key);
      if (it != map.end()) {
        node = it->second;
      } else {
        node = std::make_shared<lookup::Node>();
        map[key] = node;
        is_new = true;
      }
    }
    if (is_new) table_.Request(key, node);
    return lookup::WaiterOf(node);
  }

  void Forget(const std::string& key) override {
    std::lock_guard lk(table_.Mu());
    table_.Map().erase(key);
    found_at_.erase(key);
  }

  void StartCycle() override {
    std::lock_guard lk(table_.Mu());
    auto& map = table_.Map();
    for (const auto& key : table_.TakePassingLocked()) {
      auto it = map.find(key);
      if (it != map.end() && it->second->passing) map.erase(it);
    }
    // An old name is dropped and the next request reads it again: a waiter
    // already holding the node still gets the name it had.
    const core::SteadyTime now = clock_->Steady();
    for (auto it = found_at_.begin(); it != found_at_.end();) {
      if (now - it->second < kNameRefresh) {
        ++it;
        continue;
      }
      map.erase(it->first);
      it = found_at_.erase(it);
    }
  }

 private:
  lookup::Outcome lookupOne(const std::string& key) {
    auto timer = action::Start("Fetch query text", std::chrono::seconds(4), core::Duration(0));
    sql::NullString name;
    auto st = db_.QueryRow(statements::QueryPrefix() + sql_, key).Scan(&name);
    timer.Done();
    lookup::Outcome out;
    if (!st.ok()) {
      const auto& err = st.error();
      out.err = err.WrapAs(core::Sprintf("(%s %q %s err) %s", what_, key, view_, err.text()));
      out.passing = !lookup::IsLasting(err);
      return out;
    }
    if (!name.Valid) {
      out.err = statements::ErrNotFound();
      return out;
    }
    out.id = std::move(name.String);
    return out;
  }

  sqlgate::DB db_;
  std::string sql_, what_, view_;
  snapshot::Clearer* clearer_;
  const core::Clock* clock_;
  // When each stored name was found, on the steady clock (a wall clock set
  // back must not hold a name for longer). Guarded by table_.Mu().
  std::unordered_map<std::string, core::SteadyTime> found_at_;
  lookup::Table table_;  // last: its task uses the members above
};

}  // namespace

std::unique_ptr<IDProvider> NewDBIDProvider(sqlgate::DB db, snapshot::Clearer* clearer,
                                            const core::Clock* clock) {
  return std::make_unique<NameProvider>(std::move(db), "dbIDProvider",
                                        "select datname from pg_stat_database where datid = $1",
                                        "DbID", "pg_stat_database", clearer, clock);
}

std::unique_ptr<IDProvider> NewRoleIDProvider(sqlgate::DB db, const core::Clock* clock) {
  return std::make_unique<NameProvider>(std::move(db), "roleIDProvider",
                                        "select rolname from pg_roles where oid = $1", "RoleID",
                                        "pg_roles", nullptr, clock);
}

}  // namespace agents::ri_rizar_oreruru::querymetrics
