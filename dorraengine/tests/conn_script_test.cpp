// The statement cache's bound, with a script too long to keep as a file
// (the connection's other script cases are in tests/scripts/conn.script).
#include "script_harness.hpp"

namespace vmn::engine::testing {
namespace {

// 256 distinct texts fill the cache; the 257th empties it first, so the
// first text is parsed again.
TEST(ConnScripts, CacheEvictionAtThe257thText) {
  std::string script = ".open rw\n> CREATE TABLE t(a)\n";
  for (int i = 0; i < 256; ++i) script += "> SELECT a FROM t WHERE a = " + std::to_string(i) + "\n";
  script += ".cache\n> SELECT a FROM t WHERE a = 256\n.cache\n";
  script += "> SELECT a FROM t WHERE a = 256\n> SELECT a FROM t WHERE a = 0\n.cache\n";
  std::string expected = "ok\n";
  for (int i = 0; i < 256; ++i) expected += "columns: a\n";
  expected += "cache 256 entries, 256 parses\n";
  expected += "columns: a\ncache 1 entries, 257 parses\n";
  expected += "columns: a\n";
  expected += "columns: a\ncache 2 entries, 258 parses\n";
  TempDir dir;
  EXPECT_EQ(tools::run_script(script, dir.file("records.db")), expected);
}

}  // namespace
}  // namespace vmn::engine::testing
