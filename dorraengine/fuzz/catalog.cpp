// libFuzzer target for the catalog: the input is a sequence of statements,
// one per line, run in order as a connection would.
//  - a refused statement leaves the catalog exactly as it was;
//  - replaying the accepted texts into a fresh catalog, as the meta table
//    does at open, gives the same catalog.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/parse/parser.hpp"

using namespace vmn::engine;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "catalog fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Values print through debug() so that a NaN default compares equal to itself.
std::string dump(const Catalog& c) {
  std::string out;
  for (const TableDef& t : c.tables) {
    out += t.name + "(";
    for (const ColumnDef& col : t.columns) {
      out += col.name + " " + col.decl_type + (col.nullable ? "" : " nn") +
             (col.primary_key ? " pk" : "") +
             (col.default_value ? " =" + col.default_value->debug() : "") + ",";
    }
    out += ")\n";
  }
  for (const auto& [table, list] : c.indexes) {
    for (const IndexDef& d : list) {
      out += "ix " + table + " " + d.name + " " + d.column + (d.unique ? " u" : "") +
             (d.partial ? " p" : "") + "\n";
    }
  }
  for (const auto& [table, sql] : c.create_sql) out += "sql " + table + " " + sql + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Catalog cat;
  // The texts as given, as the meta table stores them.
  std::vector<std::string> accepted;
  size_t lines = 0;
  while (!input.empty() && lines++ < 64) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    auto st = parser::parse(line);
    // PRAGMA and EXPLAIN never reach the catalog or the stored history.
    if (!st || !st->as<DdlStmt>() || st->as<DdlStmt>()->kind == "pragma") continue;
    std::string before = dump(cat);
    Catalog saved = cat;
    auto r = cat.apply_ddl(*st, DdlMode::Execute);
    if (!r) {
      if (r.error().error_class() != ErrorClass::Operational) fail("class", r.error().message());
      if (dump(cat) != before) fail("refused statement changed the catalog", std::string(line));
      continue;
    }
    // The connection refuses CREATE TABLE of a name that exists (or, with IF
    // NOT EXISTS, writes nothing): a CREATE TABLE that did not add a table
    // never reaches the history.
    if (st->as<DdlStmt>()->kind == "create_table" && cat.tables.size() == saved.tables.size()) {
      cat = std::move(saved);
      continue;
    }
    accepted.emplace_back(line);
  }
  // As at open: each stored text is parsed again and replayed, with the
  // load's skipping of exact repeats.
  Catalog replayed;
  if (auto r = meta::replay_ddl(accepted, replayed); !r) fail("replay refused", r.error().message());
  if (dump(replayed) != dump(cat)) fail("replay differs", dump(cat) + "---\n" + dump(replayed));
  return 0;
}
