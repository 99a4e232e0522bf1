// split_test.cc: cutting scripts into statements.
#include "split.h"

#include <gtest/gtest.h>

namespace pqcli {
namespace {

TEST(SplitTest, CutsOnlyAtTopLevelSemicolons) {
  struct Case {
    std::string script;
    std::vector<std::string> want;
  };
  // Kept pieces lose the semicolon but not their leading blank, while blank pieces vanish: " ;
  // ;\n" gives none. The $1 row guards against taking a parameter for a dollar quote, which would
  // swallow the semicolon after it.
  std::vector<Case> cases = {
      {"select 1; select 2;", {"select 1", " select 2"}},
      {"select ';'; select \"a;b\"", {"select ';'", " select \"a;b\""}},
      {"select 'it''s;'", {"select 'it''s;'"}},
      {"select $$a;b$$; select $x$ ; $x$", {"select $$a;b$$", " select $x$ ; $x$"}},
      {"select $1; select 2", {"select $1", " select 2"}},
      {"-- c;\nselect 1; /* a; /* b; */ c; */ select 2", {"-- c;\nselect 1", " /* a; /* b; */ c; */ select 2"}},
      {" ; ;\n", {}},
      {"select 'unterminated;", {"select 'unterminated;"}},
  };
  // Whole vectors are compared, so a changed blank fails too.
  for (auto& c : cases) EXPECT_EQ(SplitStatements(c.script), c.want) << c.script;
}

}  // namespace
}  // namespace pqcli
