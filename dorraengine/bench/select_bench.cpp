// The engine's SELECT figures on a seeded table, for bench/bench_engine_select.py.
//
//   dorraengine_select_bench <dir> [rows] [seed]
//
// Builds the table t(id TEXT, kind TEXT, n INTEGER, score REAL, payload TEXT)
// with `rows` rows through the store (one transaction), then reopens the
// store and times, each as the best of three:
//   count    SELECT COUNT(*) FROM t, first statement after a reopen
//   filter   SELECT * FROM t WHERE kind = 'k7' AND score > 0.5
//   top      SELECT * FROM t ORDER BY score DESC LIMIT 10
//   group    SELECT kind, COUNT(*) FROM t GROUP BY kind
// and prints "<figure> <seconds> <rows returned>" per line. The rows are the
// ones bench_engine_select.py gives sqlite3 (same generator).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/parse/parser.hpp"
#include "vmn/engine/exec/plan.hpp"
#include "vmn/store/codec.hpp"

namespace {

using namespace vmn::engine;
namespace fs = std::filesystem;

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Row i of the data set; the Python side has the same function.
std::vector<Value> make_row(uint64_t& state, uint64_t i) {
  uint64_t a = splitmix(state), b = splitmix(state), c = splitmix(state);
  char id[32];
  std::snprintf(id, sizeof id, "id-%010llu", static_cast<unsigned long long>(i));
  std::string payload(100, 'a');
  for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>('a' + (c >> (j % 60)) % 26);
  return {Value::text(id), Value::text("k" + std::to_string(a % 100)),
          Value::integer(static_cast<int64_t>(b % 1000000)),
          Value::real(static_cast<double>(c >> 11) * 0x1.0p-53), Value::text(payload)};
}

struct Db {
  std::unique_ptr<Store> store;
  MetaCache cache;
  Catalog catalog;
  RootPageMap roots;
};

Db open_db(const fs::path& path) {
  Db db;
  auto s = Store::open(path.string());
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().to_string().c_str());
    std::exit(1);
  }
  db.store = std::move(*s);
  auto c = meta::ensure_meta_tree(*db.store);
  if (!c) std::exit(1);
  db.cache = std::move(*c);
  if (!meta::load_catalog(db.cache, *db.store, db.catalog, db.roots)) std::exit(1);
  return db;
}

size_t run(Db& db, const char* sql) {
  auto st = parser::parse(sql);
  auto plan = plan::plan_select(*st->as<SelectStmt>(), db.catalog, {}, std::nullopt);
  if (!plan) std::exit(1);
  auto r = exec::execute_select(*plan, *db.store, db.catalog, db.roots, TableCaches{});
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", sql, r.error().to_string().c_str());
    std::exit(1);
  }
  return r->rows.size();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [rows] [seed]\n", argv[0]);
    return 2;
  }
  fs::path dir = argv[1];
  uint64_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 7;
  fs::create_directories(dir);
  fs::path path = dir / "engine.db";
  // VMN_BENCH_REUSE keeps a table built by an earlier run (for profiling).
  bool reuse = std::getenv("VMN_BENCH_REUSE") && fs::exists(path);
  if (!reuse) fs::remove(path);
  if (!reuse) {
    Db db = open_db(path);
    auto root = meta::create_table(*db.store, db.catalog, db.roots,
                                   "CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, score REAL, "
                                   "payload TEXT)",
                                   false);
    if (!root || !db.store->begin_write()) return 1;
    auto tree = db.store->tree(*root);
    uint64_t state = seed;
    vmn::store::Bytes rec;
    for (uint64_t i = 1; i <= rows; ++i) {
      rec.clear();
      vmn::store::codec::encode_record(make_row(state, i), rec);
      if (!tree.insert(static_cast<int64_t>(i), rec)) return 1;
    }
    if (!db.store->commit()) return 1;
  }
  struct Figure {
    const char* name;
    const char* sql;
  };
  const Figure figures[] = {
      {"filter", "SELECT * FROM t WHERE kind = 'k7' AND score > 0.5"},
      {"top", "SELECT * FROM t ORDER BY score DESC LIMIT 10"},
      {"group", "SELECT kind, COUNT(*) FROM t GROUP BY kind"},
  };
  double best_count = 1e9;
  size_t count_rows = 0;
  for (int round = 0; round < 3; ++round) {
    Db db = open_db(path);
    auto t0 = std::chrono::steady_clock::now();
    count_rows = run(db, "SELECT COUNT(*) FROM t");
    best_count = std::min(best_count, seconds_since(t0));
  }
  std::printf("count %.6f %zu\n", best_count, count_rows);
  Db db = open_db(path);
  for (const Figure& f : figures) {
    const char* only = std::getenv("VMN_BENCH_ONLY");
    if (only && std::string(only) != f.name) continue;
    double best = 1e9;
    size_t n = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      n = run(db, f.sql);
      best = std::min(best, seconds_since(t0));
      if (std::getenv("VMN_BENCH_VERBOSE")) std::fprintf(stderr, "%s round %d: %.4f\n", f.name, round, seconds_since(t0));
    }
    std::printf("%s %.6f %zu\n", f.name, best, n);
  }
  return 0;
}
