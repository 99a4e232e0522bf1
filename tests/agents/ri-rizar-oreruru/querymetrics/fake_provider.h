// fake_provider.h: an id provider answering from a table, counting lookups,
// for the dimension and naming tests (no server).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agents/ri-rizar-oreruru/querymetrics/providers.h"

namespace agents::ri_rizar_oreruru::querymetrics::testing {

// Each lookup reads the table when it is called and hands back a waiter holding its own copy of
// the outcome, so a later change to the answers affects only later lookups.
class FakeProvider : public IdVerbProvider {
 public:
  struct Answer {
    std::string id;
    std::string verb;
    // Makes a listed key fail exactly as an absent one does; its id and verb are then ignored.
    bool fail = false;
  };
  std::map<std::string, Answer> answers;
  // Counts ID and IdAndVerb together, failures included, at the call and not when the waiter runs.
  int asked = 0;
  // Keys in call order, repeats kept; their answers stay, so a forgotten key still resolves.
  std::vector<std::string> forgotten;

  void Close() override {}
  void StartCycle() override {}
  void Forget(const std::string& key) override { forgotten.push_back(key); }
  Waiter ID(const std::string& key) override {
    ++asked;
    auto it = answers.find(key);
    if (it == answers.end() || it->second.fail) {
      // Worded for a role whatever dimension asks.
      return lookup(core::Error("(RoleID \"" + key + "\" pg_roles err) sql: no rows in result set"));
    }
    std::string id = it->second.id;
    return [id]() -> core::Result<std::string> { return id; };
  }
  IdVerbWaiter IdAndVerb(const std::string& key) override {
    ++asked;
    auto it = answers.find(key);
    if (it == answers.end() || it->second.fail) {
      core::Error e("(QueryID \"" + key + "\" pg_stat_statements err) lost");
      return [e]() -> core::Result<IdVerb> { return e; };
    }
    IdVerb v{it->second.id, it->second.verb};
    return [v]() -> core::Result<IdVerb> { return v; };
  }

 private:
  static Waiter lookup(core::Error e) {
    return [e]() -> core::Result<std::string> { return e; };
  }
};

}  // namespace agents::ri_rizar_oreruru::querymetrics::testing
