// Schema statements other than CREATE TABLE: CREATE [UNIQUE] INDEX, DROP
// TABLE and ALTER TABLE. Every row one statement writes goes into one
// transaction (the caller's or its own), and the catalog, the root-page map
// and the per-table caches change only once those writes succeeded, so a
// failure leaves memory and file agreeing.
#include <set>

#include "conn/text.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/parse/parser.hpp"

namespace vmn::engine {

namespace {

std::set<std::string> table_names(const Catalog& c) {
  std::set<std::string> out;
  for (const auto& t : c.tables) out.insert(t.name);
  return out;
}

std::vector<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& n : a)
    if (!b.contains(n)) out.push_back(n);
  return out;
}

}  // namespace

void BackingConnection::drop_table_caches(const std::string& table) {
  id_indexes.erase(table);
  unique_keys.erase(table);
  col_indexes.erase(table);
  ordered_indexes.erase(table);
  leaf_chains.clear();
  sound_runs.clear();
  group_memos.clear();
  row_counts.erase(table);
  std::erase_if(filtered_counts, [&](const auto& e) { return e.first.table == table; });
}

void BackingConnection::abandon_caller_transaction(uint64_t writes_before) {
  // A schema statement refused before it wrote anything leaves the caller's
  // transaction as it was; one that failed part-way would leave half its
  // rows to be committed, so the whole transaction goes.
  if (store->page_writes() != writes_before) (void)rollback();
}

Status BackingConnection::execute_ddl(std::string_view sql) {
  const std::string_view text = conn::trim(sql);
  auto parsed = parser::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const DdlStmt* ddl = parsed->as<DdlStmt>();
  if (!ddl) return op_error("expected a DDL statement, got: " + std::string(text));

  if (ddl->kind == "create_index") {
    auto info = catalog::parse_create_index(text);
    if (!info) return std::unexpected(std::move(info.error()));
    if (catalog.has_index(info->table, info->index_name)) {
      if (info->if_not_exists) return {};
      return op_error("index " + info->index_name + " already exists");
    }
  }

  if (ddl->kind == "alter_drop_column") {
    // Records are positional: the rows are rewritten without the field, and
    // cached indexes of the old layout must not be served afterwards.
    std::string table;
    Catalog probe = catalog;
    if (probe.apply_ddl(*parsed)) {
      for (const auto& t : catalog.tables) {
        auto was = catalog.column_names(t.name), now = probe.column_names(t.name);
        if (was && now && *was != *now) {
          table = t.name;
          break;
        }
      }
    }
    const uint64_t writes_before = store->page_writes();
    auto dropped = meta::drop_column(meta_cache, *store, catalog, table_roots, text, in_transaction);
    if (!dropped) {
      if (!in_transaction) (void)reload_meta();
      else abandon_caller_transaction(writes_before);
      return dropped;
    }
    if (!table.empty()) drop_table_caches(table);
    return {};
  }

  Catalog next = catalog;
  if (auto ok = next.apply_ddl(*parsed); !ok) return ok;
  // Which table lost or changed its name is read from the catalog before
  // and after, not from the words of the text (comments and quoted names
  // with blanks would mislead a word split).
  const auto before = table_names(catalog), after = table_names(next);
  const auto gone = minus(before, after), added = minus(after, before);
  std::optional<std::pair<std::string, std::string>> renamed;
  std::optional<std::string> dropped;
  if (ddl->kind == "alter_rename_table" && gone.size() == 1 && added.size() == 1)
    renamed = std::pair{gone[0], added[0]};
  if (ddl->kind == "drop_table" && gone.size() == 1) dropped = gone[0];

  // The schema rows are meta-table writes, and their store failures read as
  // every other meta-table failure does (CREATE TABLE's and DROP COLUMN's
  // too), whichever step meets them.
  const bool own = !in_transaction;
  if (own) {
    if (auto ok = store->begin_write(); !ok) return std::unexpected(meta::storage_error(ok.error()));
  }
  const uint64_t writes_before = store->page_writes();
  RootPageMap roots = table_roots;
  MetaCache marks = meta_cache;
  auto write = [&]() -> Status {
    if (auto ok = meta::append_ddl(*store, text, true); !ok) return ok;
    if (renamed) {
      auto it = roots.find(renamed->first);
      if (it != roots.end()) {
        const uint32_t root = it->second;
        roots.erase(it);
        roots[renamed->second] = root;
        if (auto ok = meta::write_root(*store, renamed->second, root, true); !ok) return ok;
      }
      if (auto ok = meta::carry_marks(marks, *store, renamed->first, renamed->second); !ok) return ok;
    }
    if (dropped) {
      roots.erase(*dropped);
      if (auto ok = meta::carry_marks(marks, *store, *dropped, *dropped); !ok) return ok;
    }
    if (own) {
      if (auto ok = store->commit(); !ok) return std::unexpected(meta::storage_error(ok.error()));
    }
    return {};
  };
  if (auto ok = write(); !ok) {
    // Half-written schema rows must not be committed later: the statement's
    // own transaction, or the caller's, is rolled back as a whole.
    if (own) {
      (void)store->rollback();
      (void)reload_meta();
    } else {
      abandon_caller_transaction(writes_before);
    }
    return ok;
  }
  catalog = std::move(next);
  table_roots = std::move(roots);
  meta_cache = std::move(marks);
  if (renamed) {
    drop_table_caches(renamed->first);
    drop_table_caches(renamed->second);
    if (!own) txn_renames.push_back(*renamed);
  }
  if (dropped) drop_table_caches(*dropped);
  return {};
}

}  // namespace vmn::engine
