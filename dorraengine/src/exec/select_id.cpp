// The id paths of SELECT: `WHERE id = 'text'` with a positive LIMIT, and
// `WHERE id IN ('a', 'b', ...)`, answered through the table's IdIndex with
// one record read per id.
//
// The index answers only what the scan would answer. It is consulted only
// when column `id` is declared TEXT: affinity then stores every number
// written there as text, so the Text values the index holds are all a text
// probe can equal. An id seen on several rows, or an entry naming a row that
// is gone or no longer holds the id, is answered by a full scan instead.
#include <unordered_map>
#include <unordered_set>

#include "exec/select.hpp"
#include "exec/sort.hpp"
#include "vmn/platform/try.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/engine/exec/insert.hpp"

namespace vmn::engine::exec {

namespace {

bool is_id_column(const Expr& e) {
  const auto* c = e.as<ColumnExpr>();
  return c != nullptr && c->name == "id";
}

const std::string* text_literal(const Expr& e) {
  const auto* l = e.as<LiteralExpr>();
  return l != nullptr && l->value.is_text() ? &l->value.as_text() : nullptr;
}

bool holds_id(const RowMap& row, std::string_view id) {
  const Value* v = eval::row_lookup(row, "id");
  return v != nullptr && v->is_text() && v->as_text() == id;
}

// The rows (key order) holding one of `ids` and passing `where`, by id text,
// through one full scan.
Result<std::unordered_map<std::string, std::vector<RowMap>>> rows_by_ids(
    Store& store, uint32_t root, const Columns& columns,
    const std::unordered_set<std::string>& ids, const Expr* where) {
  VMN_LET(rows, scan_rows(store, root, columns));
  std::unordered_map<std::string, std::vector<RowMap>> found;
  for (RowMap& row : *rows) {
    const Value* v = eval::row_lookup(row, "id");
    if (v == nullptr || !v->is_text() || !ids.contains(v->as_text())) continue;
    if (where != nullptr && row_matches(*where, row) != Truth::True) continue;
    std::string id = v->as_text();
    found[std::move(id)].push_back(std::move(row));
  }
  return found;
}

// The stored row under `key` with "_rowkey" set; none when no record is
// stored there.
Result<std::optional<RowMap>> fetch_row(Store& store, uint32_t root, const Columns& columns,
                                        int64_t key) {
  auto bytes = store.tree(root).get(key);
  if (!bytes) return std::unexpected(EngineError::from_storage(std::move(bytes).error()));
  if (!*bytes) return std::optional<RowMap>();
  VMN_LET(row, decode_row(**bytes, columns));
  eval::row_set(*row, std::string("_rowkey"), Value::integer(key));
  return std::optional<RowMap>(std::move(*row));
}

// `id = 'text'` with a LIMIT above zero and no OFFSET: the row the id index
// names, or a scan when the id repeats or the entry is stale.
Result<QueryResult> select_id_equality(const Plan& plan, Store& store, uint32_t root,
                                       const Columns& columns, const std::string& id,
                                       const Expr& where, std::optional<int64_t> limit,
                                       std::optional<int64_t> offset, IdIndex* index) {
  std::optional<int64_t> key;
  bool scan = index == nullptr;
  if (index != nullptr) {
    VMN_TRY(ensure_id_index(*index, store, root, columns));
    scan = id_index_repeated(*index, id);
    if (!scan) key = id_index_lookup(*index, id);
  }
  std::vector<RowMap> rows;
  if (key) {
    VMN_LET(row, fetch_row(store, root, columns, *key));
    // An entry naming a row that no longer holds the id is stale: the scan
    // knows better.
    scan = !*row || !holds_id(**row, id);
    if (!scan && row_matches(where, **row) == Truth::True) rows.push_back(std::move(**row));
  }
  if (scan) {
    VMN_LET(found, find_row_by_id(store, root, columns, id, &where));
    rows = std::move(*found);
  }
  return finish_select(std::move(rows), plan, columns, limit, offset);
}

// `id IN ('a', ...)`: the rows of the listed ids in list order, each row once;
// the ids the index cannot answer are found by one scan.
Result<QueryResult> select_id_list(const Plan& plan, Store& store, uint32_t root,
                                   const Columns& columns, const std::vector<std::string>& ids,
                                   const Expr& where, std::optional<int64_t> limit,
                                   std::optional<int64_t> offset, IdIndex& index) {
  VMN_TRY(ensure_id_index(index, store, root, columns));
  struct Work {
    const std::string* id;
    std::optional<RowMap> row;  // none: the id's rows come from the scan
  };
  std::vector<Work> work;
  std::unordered_set<std::string> listed, scanned_ids;
  for (const std::string& id : ids) {
    if (!listed.insert(id).second) continue;
    if (id_index_repeated(index, id)) {
      work.push_back({&id, std::nullopt});
      scanned_ids.insert(id);
      continue;
    }
    auto key = id_index_lookup(index, id);
    if (!key) continue;
    VMN_LET(row, fetch_row(store, root, columns, *key));
    if (!*row || !holds_id(**row, id)) {
      work.push_back({&id, std::nullopt});
      scanned_ids.insert(id);
      continue;
    }
    work.push_back({&id, std::move(*row)});
  }

  std::unordered_map<std::string, std::vector<RowMap>> scanned;
  if (!scanned_ids.empty()) {
    VMN_LET(found, rows_by_ids(store, root, columns, scanned_ids, &where));
    scanned = std::move(*found);
  }
  std::vector<RowMap> rows;
  for (Work& w : work) {
    if (w.row) {
      if (row_matches(where, *w.row) == Truth::True) rows.push_back(std::move(*w.row));
      continue;
    }
    auto it = scanned.find(*w.id);
    if (it == scanned.end()) continue;
    for (RowMap& r : it->second) rows.push_back(std::move(r));
  }
  return finish_select(std::move(rows), plan, columns, limit, offset);
}

}  // namespace

std::optional<std::string> id_equality(const Expr& where) {
  const auto* bin = where.as<BinaryExpr>();
  if (bin == nullptr || (bin->op != "=" && bin->op != "==") || !bin->left || !bin->right)
    return std::nullopt;
  if (is_id_column(*bin->left)) {
    if (const std::string* t = text_literal(*bin->right)) return *t;
  } else if (is_id_column(*bin->right)) {
    if (const std::string* t = text_literal(*bin->left)) return *t;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> id_in_list(const Expr& where) {
  const auto* in = where.as<InListExpr>();
  if (in == nullptr || !in->expr || !is_id_column(*in->expr) || in->list.empty())
    return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(in->list.size());
  for (const Expr& item : in->list) {
    const std::string* t = text_literal(item);
    if (t == nullptr) return std::nullopt;
    ids.push_back(*t);
  }
  return ids;
}

Result<std::vector<RowMap>> find_row_by_id(Store& store, uint32_t root, const Columns& columns,
                                           const std::string& id, const Expr* where) {
  VMN_LET(found, rows_by_ids(store, root, columns, {id}, where));
  auto it = found->find(id);
  if (it == found->end()) return std::vector<RowMap>();
  return std::move(it->second);
}

const std::string* take_id_probe(BindContext& ctx, const Expr& where) {
  const auto* bin = where.as<BinaryExpr>();
  if (bin == nullptr || (bin->op != "=" && bin->op != "==") || !bin->left || !bin->right)
    return nullptr;
  const Expr* other = is_id_column(*bin->left)    ? bin->right.get()
                      : is_id_column(*bin->right) ? bin->left.get()
                                                  : nullptr;
  if (other == nullptr) return nullptr;
  if (const std::string* t = text_literal(*other)) return t;
  if (other->as<PlaceholderExpr>() == nullptr || ctx.named_used || ctx.positional_left() == 0)
    return nullptr;
  const Value& v = ctx.positional[ctx.next_positional];
  if (!v.is_text()) return nullptr;
  ctx.positional_used = true;
  ++ctx.next_positional;
  return &v.as_text();
}

bool id_declared_text(const TableDef& table) {
  for (const ColumnDef& c : table.columns) {
    if (c.name == "id") return c.decl_type == "TEXT";
  }
  return false;
}

bool id_declared_text(const Catalog& catalog, std::string_view table) {
  const TableDef* def = catalog.find_table(table);
  return def != nullptr && id_declared_text(*def);
}

std::optional<Result<QueryResult>> select_by_id(const Plan& plan, Store& store, uint32_t root,
                                                const Columns& columns, const Catalog& catalog,
                                                const Expr* where, std::optional<int64_t> limit,
                                                std::optional<int64_t> offset, IdIndex* index) {
  if (plan.aggregate_func || where == nullptr) return std::nullopt;
  if (limit && *limit > 0 && !(offset && *offset > 0)) {
    if (auto id = id_equality(*where)) {
      if (!id_declared_text(catalog, plan.table)) return std::nullopt;
      return select_id_equality(plan, store, root, columns, *id, *where, limit, offset, index);
    }
  }
  if (index == nullptr) return std::nullopt;
  if (auto ids = id_in_list(*where)) {
    if (!id_declared_text(catalog, plan.table)) return std::nullopt;
    return select_id_list(plan, store, root, columns, *ids, *where, limit, offset, *index);
  }
  return std::nullopt;
}

}  // namespace vmn::engine::exec
