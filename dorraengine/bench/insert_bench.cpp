// The engine side of bench/bench_engine_insert.py, driven through the executor's C++
// entry points (no Python conversion per row).
//
//   dorraengine_insert_bench --rows N --dir DIR
//
// Builds the benchmark's rows with the generator the Python script shares
// (splitmix64 from a fixed seed), runs each figure on a fresh store file in
// DIR, and prints one line per figure: "<figure> <wall seconds> <cpu seconds>"
// (the process's user and system time over the figure, which a busy machine
// disturbs less than the wall time).
//
// Figures:
//   bulk_insert  exec::execute_insert_many of all rows into an empty table,
//                one store transaction, durable when it returns.
//   store_floor  the same rows, encoded beforehand, put with Tree::insert
//                under keys 1..N in one store transaction: the part of the
//                figure above that is the record store's own.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/parse/parser.hpp"
#include "vmn/store/codec.hpp"

namespace {

using vmn::engine::Value;
namespace fs = std::filesystem;

struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Must match bench/bench_engine_insert.py's make_rows.
std::vector<std::vector<Value>> make_rows(int64_t count) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string base;
  for (int i = 0; i < 200; ++i) base += kAlphabet[(i * 7 + 3) % 36];
  SplitMix64 rng{20261212};
  std::vector<std::vector<Value>> rows;
  rows.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "id%07lld", static_cast<long long>(i));
    uint64_t a = rng.next(), b = rng.next(), c = rng.next(), d = rng.next();
    std::string payload = base.substr(d % 100, 100);
    rows.push_back({Value::text(id), Value::text("k" + std::to_string(a % 100)),
                    Value::integer(static_cast<int64_t>(b % 1000000)),
                    Value::real(static_cast<double>(c >> 11) / 9007199254740992.0),
                    Value::text(std::move(payload))});
  }
  return rows;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Timing {
  double wall;
  double cpu;
};

struct Engine {
  std::unique_ptr<vmn::store::Store> store;
  vmn::engine::MetaCache meta;
  vmn::engine::Catalog catalog;
  vmn::engine::RootPageMap roots;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

Engine open_fresh(const fs::path& file) {
  fs::remove(file);
  Engine e;
  auto s = vmn::store::Store::open(file.string());
  if (!s) die(s.error().to_string());
  e.store = std::move(*s);
  auto m = vmn::engine::meta::ensure_meta_tree(*e.store);
  if (!m) die(m.error().to_string());
  e.meta = std::move(*m);
  auto l = vmn::engine::meta::load_catalog(e.meta, *e.store, e.catalog, e.roots);
  if (!l) die(l.error().to_string());
  auto c = vmn::engine::meta::create_table(
      *e.store, e.catalog, e.roots,
      "CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, score REAL, payload TEXT)", false);
  if (!c) die(c.error().to_string());
  return e;
}

Timing bulk_insert(const fs::path& dir, std::vector<std::vector<Value>> rows) {
  Engine e = open_fresh(dir / "bulk.store");
  auto st = vmn::engine::parser::parse(
      "INSERT INTO t (id, kind, n, score, payload) VALUES (?, ?, ?, ?, ?)");
  if (!st) die(st.error().to_string());
  const auto& insert = *st->as<vmn::engine::InsertStmt>();
  size_t n = rows.size();
  double c0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  auto r = vmn::engine::exec::execute_insert_many(insert, *e.store, e.meta, e.catalog, e.roots,
                                                  std::move(rows), {});
  auto t1 = std::chrono::steady_clock::now();
  double c1 = cpu_seconds();
  if (!r) die(r.error().to_string());
  if (r->rowcount != static_cast<int64_t>(n)) die("short insert");
  return {std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

Timing store_floor(const fs::path& dir, const std::vector<std::vector<Value>>& rows) {
  Engine e = open_fresh(dir / "floor.store");
  std::vector<vmn::store::Bytes> records;
  records.reserve(rows.size());
  for (const auto& r : rows) records.push_back(vmn::store::codec::encode_record(r));
  auto tree = e.store->tree(e.roots.at("t"));
  double c0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  if (auto b = e.store->begin_write(); !b) die(b.error().to_string());
  for (size_t i = 0; i < records.size(); ++i) {
    if (auto w = tree.insert(static_cast<int64_t>(i + 1), records[i]); !w) die(w.error().to_string());
  }
  if (auto c = e.store->commit(); !c) die(c.error().to_string());
  auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds() - c0};
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = 1000000;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--rows") count = std::atoll(argv[i + 1]);
    else if (arg == "--dir") dir = argv[i + 1];
    else die("unknown argument " + arg);
  }
  auto rows = make_rows(count);
  Timing floor = store_floor(dir, rows);
  Timing t = bulk_insert(dir, std::move(rows));
  std::printf("bulk_insert %.6f %.6f\n", t.wall, t.cpu);
  std::printf("store_floor %.6f %.6f\n", floor.wall, floor.cpu);
  return 0;
}
