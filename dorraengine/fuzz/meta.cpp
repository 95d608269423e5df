// libFuzzer target for the meta table: the input is a script, one step per
// line, run against a real store file the way a connection runs it:
//   begin | commit | rollback | reopen | vacuum | row <t> | hwm <t> | gen <t>
// or a DDL text. Checked:
//  - a refused DDL statement changes neither the schema nor the root-page map;
//  - after a rollback and the reload, the schema and the root-page map are
//    those of the begin, and no label mark went down;
//  - a reopen replays the stored history into the schema the connection had;
//  - at the end the file is intact and no two tables share a root page.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vmn/store/check.hpp"
#include "vmn/store/codec.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/parse/parser.hpp"

using namespace vmn::engine;
namespace fs = std::filesystem;

namespace {

// Prints the failed check and its detail, then aborts, which the fuzzer reports as a crash for the
// current input.
[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "meta fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Schema and root-page map; values print through debug() so that a NaN
// default compares equal to itself.
std::string schema(const Catalog& c, const RootPageMap& roots) {
  std::string out;
  for (const TableDef& t : c.tables) {
    out += t.name + "(";
    for (const ColumnDef& col : t.columns) {
      out += col.name + " " + col.decl_type + (col.nullable ? "" : " nn") + (col.primary_key ? " pk" : "") +
             (col.default_value ? " =" + col.default_value->debug() : "") + ",";
    }
    out += ")\n";
  }
  // Indexes and stored texts come out in NameMap byte order and tables in creation order, so two
  // equal states always give the same text and a reordered table list counts as a change.
  for (const auto& [table, list] : c.indexes) {
    for (const IndexDef& d : list) out += "ix " + table + " " + d.name + " " + d.column + "\n";
  }
  for (const auto& [table, sql] : c.create_sql) out += "sql " + table + " " + sql + "\n";
  // Root pages are part of the text, so every comparison of schema() output also covers the
  // root-page map.
  for (const auto& [table, root] : roots) out += "root " + table + " " + std::to_string(root) + "\n";
  return out;
}

// Plays the part of one connection over the store file: the store, the meta cache, the catalog and
// the root-page map are kept in step by each script step, and at_begin_ and marks_at_begin_ hold
// the state seen at begin for the rollback check.
class Conn {
 public:
  explicit Conn(std::string path) : path_(std::move(path)) { open(); }

  void open() {
    // The previous Store is destroyed before the file is opened again, so a reopen never holds two
    // handles on it.
    store_.reset();
    auto s = Store::open(path_);
    if (!s) fail("open", s.error().to_string());
    store_ = std::move(*s);
    auto c = meta::ensure_meta_tree(*store_);
    if (!c) fail("ensure_meta_tree", c.error().to_string());
    cache_ = std::move(*c);
    // The catalog and root map are emptied first because load_catalog fills them and open() also
    // serves reopen.
    catalog_ = Catalog{};
    roots_.clear();
    if (auto r = meta::load_catalog(cache_, *store_, catalog_, roots_); !r) {
      fail("load_catalog", r.error().to_string());
    }
    in_txn_ = false;
  }

  void step(std::string_view line) {
    // A table name as the executor gets it: out of a parsed statement.
    auto word_arg = [&](std::string_view w) -> std::optional<std::string> {
      // Needs the word, one space and some text: "row t" gives "t", while "row" or "rowt" give
      // nullopt and fall through to DDL. The size test comes before the index so line[w.size()]
      // stays in range.
      if (!line.starts_with(w) || line.size() <= w.size() || line[w.size()] != ' ') return std::nullopt;
      auto st = parser::parse("SELECT * FROM " + std::string(line.substr(w.size() + 1)));
      if (!st || !st->as<SelectStmt>()) return std::nullopt;
      return st->as<SelectStmt>()->table;
    };
    if (line == "begin") {
      // A begin inside a transaction is ignored, as are commit and rollback outside one.
      if (in_txn_) return;
      if (auto r = store_->begin_write(); !r) fail("begin", r.error().to_string());
      in_txn_ = true;
      at_begin_ = schema(catalog_, roots_);
      marks_at_begin_ = cache_.hwm_value;
    } else if (line == "commit") {
      if (!in_txn_) return;
      if (auto r = store_->commit(); !r) fail("commit", r.error().to_string());
      in_txn_ = false;
    } else if (line == "rollback") {
      if (!in_txn_) return;
      if (auto r = store_->rollback(); !r) fail("rollback", r.error().to_string());
      in_txn_ = false;
      // The store rollback does not touch the in-memory cache, catalog or roots, so reload
      // rebuilds them from the rolled-back store before the comparison.
      if (auto r = meta::reload(cache_, *store_, catalog_, roots_); !r) fail("reload", r.error().to_string());
      if (schema(catalog_, roots_) != at_begin_) {
        fail("rollback left state behind", at_begin_ + "---\n" + schema(catalog_, roots_));
      }
      // Only tables that had a mark at begin are checked; a mark first written inside the
      // rolled-back transaction is not compared.
      for (const auto& [t, mark] : marks_at_begin_) {
        if (cache_.hwm_value[t] < mark) fail("label mark went down", t);
      }
    } else if (line == "reopen") {
      // Reopen and vacuum are skipped inside a transaction.
      if (in_txn_) return;
      std::string live = schema(catalog_, roots_);
      open();
      if (schema(catalog_, roots_) != live) fail("reopen differs", live + "---\n" + schema(catalog_, roots_));
    } else if (line == "vacuum") {
      if (in_txn_) return;
      if (auto r = meta::vacuum(*store_); !r) fail("vacuum", r.error().to_string());
    } else if (auto t = word_arg("row")) {
      auto it = roots_.find(*t);
      const TableDef* def = catalog_.find_table(*t);
      // A row for an unknown table is skipped without effect.
      if (it == roots_.end() || def == nullptr) return;
      auto tree = store_->tree(it->second);
      auto max = tree.max_key();
      if (!max) fail("max_key", max.error().to_string());
      std::vector<Value> rec;
      for (const ColumnDef& c : def->columns) rec.push_back(Value::text(c.name));
      // The key is one past the largest, or 1 in an empty tree: max 7 gives key 8. The record
      // holds one text value per column, the column's name.
      if (auto r = tree.insert(max->value_or(0) + 1, vmn::store::codec::encode_record(rec)); !r) {
        fail("row insert", r.error().to_string());
      }
      if (auto r = meta::bump_colgen(cache_, *store_, *t); !r) fail("bump_colgen", r.error().to_string());
    } else if (auto t = word_arg("hwm")) {
      // The last argument is true only when no transaction is open.
      if (auto r = meta::write_hwm(cache_, *store_, *t, !in_txn_); !r) fail("write_hwm", r.error().to_string());
    } else if (auto t = word_arg("gen")) {
      if (auto r = meta::bump_colgen(cache_, *store_, *t); !r) fail("bump_colgen", r.error().to_string());
    } else {
      ddl(line);
    }
  }

  void finish() {
    // An open transaction is committed first, so the checks and the final reopen see committed
    // state.
    if (in_txn_) step("commit");
    // Page 2 always counts as a tree, as the store keeps it.
    std::set<uint32_t> trees = {2};
    auto rows = meta::read_rows(*store_);
    if (!rows) fail("read_rows", rows.error().to_string());
    for (const MetaRow& r : *rows) {
      // Only rows shaped ("root", name, integer) add a page: {"root", "t", 5} adds 5.
      if (r.size() == 3 && r[0] == Value::text("root") && r[2].is_int()) {
        trees.insert(static_cast<uint32_t>(r[2].as_int()));
      }
    }
    std::set<uint32_t> live;
    for (const auto& [name, root] : roots_) {
      // A second insert of the same page fails, naming the later table.
      if (!live.insert(root).second) fail("shared root page", name);
      if (!trees.contains(root)) fail("root page without a row", name);
    }
    // Every page of those trees counts as reachable, not only their roots.
    auto db_size = store_->db_size();
    if (!db_size) fail("db_size", db_size.error().to_string());
    std::vector<uint32_t> held = {2};
    for (uint32_t root : trees) {
      if (root == 2) continue;
      // Every page of each tree counts as reachable, bounded by the page count.
      auto pages = vmn::store::check::tree_pages(store_->pager(), root, *db_size);
      held.insert(held.end(), pages.begin(), pages.end());
    }
    // The file is checked from the meta root with the collected pages counted as held; only the
    // first problem is reported.
    auto problems = vmn::store::check::check_file(store_->pager(), kMetaRoot, held);
    if (!problems) fail("check_file", problems.error().to_string());
    if (!problems->empty()) fail("integrity", problems->front());
    // The final reopen checks that replaying the stored history gives the schema the connection
    // ended with.
    step("reopen");
  }

 private:
  void ddl(std::string_view sql) {
    auto st = parser::parse(sql);
    if (!st || !st->as<DdlStmt>() || st->as<DdlStmt>()->kind == "pragma") return;
    const std::string kind = st->as<DdlStmt>()->kind;
    std::string before = schema(catalog_, roots_);
    Status r;
    if (kind == "create_table") {
      auto root = meta::create_table(*store_, catalog_, roots_, sql, in_txn_);
      if (!root) r = std::unexpected(root.error());
    } else if (kind == "alter_drop_column") {
      r = meta::drop_column(cache_, *store_, catalog_, roots_, sql, in_txn_);
    } else {
      // Other kinds run on a copy; the text is stored only if the copy accepted it, and catalog_
      // takes the copy only when every step succeeded.
      Catalog next = catalog_;
      r = next.apply_ddl(*st);
      if (r) r = meta::append_ddl(*store_, sql, in_txn_);
      if (r && kind == "alter_rename_table") {
        // Tables are matched by position, since the copy keeps the order; the renamed one moves
        // its root to the new name and gets a root row under it. The loop stops at the first
        // failure.
        for (size_t i = 0; i < catalog_.tables.size() && r; ++i) {
          const std::string& from = catalog_.tables[i].name;
          const std::string& to = next.tables[i].name;
          if (from == to) continue;
          uint32_t root = roots_.at(from);
          roots_.erase(from);
          roots_[to] = root;
          r = meta::write_root(*store_, to, root, in_txn_);
        }
      }
      if (r && kind == "drop_table") {
        // Root entries of tables the copy no longer has are removed.
        std::erase_if(roots_, [&](const auto& kv) { return !next.find_table(kv.first); });
      }
      if (r) catalog_ = std::move(next);
    }
    if (!r) {
      // A refusal must be an Operational error other than a meta-table storage error; any other
      // failure aborts.
      if (r.error().error_class() != ErrorClass::Operational ||
          r.error().message().starts_with("meta-table storage error")) {
        fail("unexpected error", r.error().to_string());
      }
      // A refused statement must leave the schema text as it was before the statement.
      if (schema(catalog_, roots_) != before) fail("refused statement changed the schema", std::string(sql));
    }
  }

  std::string path_;
  std::unique_ptr<Store> store_;
  MetaCache cache_;
  Catalog catalog_;
  RootPageMap roots_;
  bool in_txn_ = false;
  // Schema text at the last begin, compared after rollback.
  std::string at_begin_;
  // High-water marks per table at the last begin.
  NameMap<int64_t> marks_at_begin_;
};

fs::path work_dir() {
  // Built once per process and named by process id, so parallel fuzz processes use separate
  // directories; /dev/shm is used when it exists.
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("dorraengine_fuzz_meta_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::path dir = work_dir();
  // Emptied before each input so every run starts on a new store file.
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Conn conn((dir / "db").string());
  size_t steps = 0;
  // At most 32 lines run; a last line without a newline still runs, so "begin\nrow t" gives two
  // steps.
  while (!input.empty() && steps++ < 32) {
    size_t nl = input.find('\n');
    conn.step(input.substr(0, nl));
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
  }
  conn.finish();
  return 0;
}
