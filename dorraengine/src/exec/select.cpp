// exec::execute_select: sources, binding, and the choice of access path.
#include "exec/select.hpp"

#include "exec/aggregate.hpp"
#include "exec/columns.hpp"
#include "exec/lookup.hpp"
#include "exec/ordered.hpp"
#include "exec/sort.hpp"
#include "vmn/engine/exec/bind.hpp"

namespace vmn::engine {

// Turns a packed result into positional rows and drops the packed form, so later code reads
// `values`; with nothing packed it returns without touching `positional`, leaving a result that is
// already named as it is.
void QueryResult::unpack() {
  if (!packed) return;
  values = packed->unpack_all();
  packed.reset();
  positional = true;
}

void QueryResult::name_rows() {
  // Unpacking first means a packed result is named too; after it, only a positional result has
  // anything to convert.
  unpack();
  if (!positional) return;
  rows.clear();
  rows.reserve(values.size());
  for (auto& row : values) {
    NamedRow named;
    named.reserve(row.size());
    // Pairs value i with columns[i] by position, so each row must hold no more values than there
    // are columns; values are moved out and `values` is emptied afterwards.
    for (size_t i = 0; i < row.size(); ++i) named.emplace_back(columns[i], std::move(row[i]));
    rows.push_back(std::move(named));
  }
  values.clear();
  positional = false;
}

}  // namespace vmn::engine

namespace vmn::engine::exec {

namespace {

// The page count in units of 4096 bytes, as callers of "dbstat" expect,
// whatever the store's own page size.
QueryResult dbstat(const Plan& plan, Store& store) {
  auto pages = store.db_size();
  // With no database size available the count is 0; otherwise, for example, 3 pages give 12288.
  int64_t bytes = pages ? static_cast<int64_t>(*pages) * 4096 : 0;
  // The one output column is named after `aggregate_column` when the plan has one, else "pgsize".
  std::string name = plan.aggregate_column.value_or("pgsize");
  QueryResult result;
  result.columns = {name};
  result.rows.push_back(NamedRow{{std::move(name), Value::integer(bytes)}});
  return result;
}

// WHERE, LIMIT and OFFSET, bound in that order after the clauses that come
// before them in the statement, and then the check that no parameter is left
// over.
struct BoundClauses {
  std::optional<Expr> where;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};

// Each bind takes parameters from the shared context in turn, so this order (after the
// projections) must match the statement's; the first failure returns at once, and check_surplus
// runs last so a leftover parameter is reported only after every clause bound.
Result<BoundClauses> bind_where_and_limits(BindContext& ctx, const Plan& plan) {
  BoundClauses out;
  auto where = bind_optional(ctx, plan.where_clause);
  if (!where) return std::unexpected(std::move(where).error());
  out.where = std::move(*where);
  auto limit = bind_limit_param(ctx, plan.limit, plan.limit_is_param);
  if (!limit) return std::unexpected(std::move(limit).error());
  out.limit = *limit;
  auto offset = bind_limit_param(ctx, plan.offset, plan.offset_is_param);
  if (!offset) return std::unexpected(std::move(offset).error());
  out.offset = *offset;
  if (auto s = check_surplus(ctx); !s) return std::unexpected(std::move(s).error());
  return out;
}

// Schema rows are built in memory from the catalog, filtered by the bound WHERE, then either
// aggregated (with LIMIT but no OFFSET) or finished as an ordinary select.
Result<QueryResult> schema(const Plan& plan, const Catalog& catalog) {
  static const Columns kColumns = {"type", "name", "tbl_name", "rootpage", "sql"};
  std::vector<RowMap> rows;
  for (const SchemaRow& r : catalog.schema_rows()) rows.push_back(schema_row_map(r));
  // No projections are bound for the schema source, so WHERE takes the first parameters.
  BindContext ctx(plan.params, plan.named_params);
  auto bound = bind_where_and_limits(ctx, plan);
  if (!bound) return std::unexpected(std::move(bound).error());
  if (bound->where) retain_matching(rows, *bound->where);
  if (plan.aggregate_func) {
    return aggregate(*plan.aggregate_func, plan.aggregate_column, rows, bound->limit,
                     plan.aggregate_alias);
  }
  return finish_select(std::move(rows), plan, kColumns, bound->limit, bound->offset);
}

Result<QueryResult> count_star(const Plan& plan, Store& store, uint32_t root,
                               const Columns& columns, const Expr* where) {
  int64_t count = 0;
  // Without a WHERE every row counts and count_rows answers directly; with one, each row must be
  // tested.
  if (!where) {
    auto n = count_rows(store, root);
    if (!n) return std::unexpected(std::move(n).error());
    count = *n;
  } else {
    // Only the columns the WHERE reads are marked, so the scan builds no other values while it
    // counts matches into `count`.
    std::vector<bool> mask = needed_column_mask(columns, referenced_columns(where));
    if (auto s = scan_where(store, root, columns, mask, *where, count); !s) {
      return std::unexpected(std::move(s).error());
    }
  }
  std::string name = plan.aggregate_alias.value_or("COUNT(*)");
  QueryResult result;
  result.columns = {name};
  result.rows.push_back(NamedRow{{std::move(name), Value::integer(count)}});
  return result;
}

}  // namespace

// Keeps LIMIT plus OFFSET from wrapping: INT64_MAX plus 5 gives INT64_MAX.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return INT64_MAX;
  return r;
}

// Tries access paths in a fixed order, and the first that applies answers: special sources, GROUP
// BY, projected items, indexed MIN/MAX, COUNT, lookup by id, index lookup, ordered read, an empty
// LIMIT 0 result, then the full scan.
Result<QueryResult> run_select(const Plan& plan, Store& store, const Catalog& catalog,
                               const RootPageMap& table_roots, TableCaches caches, bool pack) {
  if (plan.source == SourceKind::Dbstat) return dbstat(plan, store);
  if (plan.source == SourceKind::Schema) return schema(plan, catalog);

  auto root_it = table_roots.find(plan.table);
  if (root_it == table_roots.end()) return op_error("execute: unknown table " + plan.table);
  uint32_t root = root_it->second;
  auto columns = catalog.column_names(plan.table);
  if (!columns) return std::unexpected(std::move(columns).error());

  BindContext ctx(plan.params, plan.named_params);
  // Projections bind before WHERE, LIMIT and OFFSET so parameters are consumed in statement order.
  auto items = bind_projections(ctx, plan.projections);
  if (!items) return std::unexpected(std::move(items).error());
  auto bound = bind_where_and_limits(ctx, plan);
  if (!bound) return std::unexpected(std::move(bound).error());
  const Expr* w = bound->where ? &*bound->where : nullptr;
  const std::optional<int64_t> limit = bound->limit;
  const std::optional<int64_t> offset = bound->offset;

  if (plan.group_by) {
    auto grouped = grouped_items(plan, *columns);
    if (!grouped) return std::unexpected(std::move(grouped).error());
    return group_rows(plan, *grouped, store, root, *columns, w, limit, offset, caches.group);
  }
  if (!items->empty()) {
    std::optional<std::vector<RowMap>> found;
    // Rows are looked up by index only when both an index cache and a WHERE exist; otherwise the
    // scan gets no candidate rows.
    if (caches.columns != nullptr && w != nullptr) {
      auto looked_up = index_lookup_rows(store, root, *columns, *w, *caches.columns);
      if (!looked_up) return std::unexpected(std::move(looked_up).error());
      found = std::move(*looked_up);
    }
    return early_limit_scan(store, root, *columns, *items, w, limit, offset, plan,
                            std::move(found));
  }
  // Only when the aggregated column is the one the ordered cache keeps can its order give the
  // extreme.
  if ((plan.aggregate_func == "min" || plan.aggregate_func == "max") && caches.ordered != nullptr &&
      plan.aggregate_column == caches.ordered->column) {
    return ordered_extreme(plan, store, root, *columns, *caches.ordered, w, limit);
  }
  if (plan.aggregate_func == "count" && !plan.order_first) {
    return count_star(plan, store, root, *columns, w);
  }
  // An empty optional means this path does not apply and the next one is tried.
  if (auto by_id = select_by_id(plan, store, root, *columns, catalog, w, limit, offset,
                                caches.id)) {
    return std::move(*by_id);
  }
  if (!plan.aggregate_func && caches.columns != nullptr && w != nullptr) {
    // Only the rows the index names are read; the full WHERE still decides.
    // Unsorted, the rows come out in the lookup's key order, so a LIMIT
    // (past its OFFSET) uses only the first ones kept.
    std::optional<size_t> wanted;
    // Rows needed before stopping: LIMIT 10 OFFSET 5 gives 15, LIMIT 0 gives 0, and a negative
    // LIMIT or any ORDER BY leaves no cap, since sorting needs every match.
    if (!plan.order_first && limit && *limit >= 0) {
      wanted = *limit == 0 ? 0 : static_cast<size_t>(saturating_add(*limit, offset && *offset > 0 ? *offset : 0));
    }
    // An unset `wanted` also differs from 0, so an uncapped lookup may pack; a null packed result
    // means the index could not serve and later paths run.
    if (pack && !plan.order_first && wanted != size_t{0}) {
      const size_t skip = offset && *offset > 0 ? static_cast<size_t>(*offset) : 0;
      auto packed = index_lookup_packed(store, root, *columns, *w, *caches.columns, wanted, skip,
                                        output_sources(plan.columns, *columns), caches.run, caches.group);
      if (!packed) return std::unexpected(std::move(packed).error());
      if (*packed) {
        QueryResult result;
        result.columns = output_columns(plan.columns, *columns);
        result.packed = std::move(**packed);
        return result;
      }
    } else {
      auto found = index_lookup_found(store, root, *columns, *w, *caches.columns, wanted, caches.run, caches.group);
      if (!found) return std::unexpected(std::move(found).error());
      // A null found result falls through to the ordered read or the scan.
      if (*found) return finish_found(std::move(**found), plan, *columns, limit, offset);
    }
  }
  if (!plan.aggregate_func && caches.ordered != nullptr) {
    // ordered_select may decline with a null result, which also falls through.
    auto ordered = ordered_select(plan, store, root, *columns, *caches.ordered, w, limit, offset);
    if (!ordered) return std::unexpected(std::move(ordered).error());
    if (*ordered) return std::move(**ordered);
  }
  // LIMIT 0 without an aggregate reads no rows yet still reports the output columns.
  if (!plan.aggregate_func && limit && *limit == 0) {
    QueryResult result;
    result.columns = output_columns(plan.columns, *columns);
    return result;
  }
  return scan_select(store, root, *columns, plan, w, limit, offset, pack, caches.chain, caches.run);
}

Result<QueryResult> execute_select(const Plan& plan, Store& store, const Catalog& catalog,
                                   const RootPageMap& table_roots, TableCaches caches) {
  // This entry always returns named rows; execute_select_rows leaves them positional or packed, as
  // `pack` allows.
  auto result = run_select(plan, store, catalog, table_roots, caches);
  if (result) result->name_rows();
  return result;
}

Result<QueryResult> execute_select_rows(const Plan& plan, Store& store, const Catalog& catalog,
                                        const RootPageMap& table_roots, TableCaches caches, bool pack) {
  return run_select(plan, store, catalog, table_roots, caches, pack);
}

}  // namespace vmn::engine::exec
