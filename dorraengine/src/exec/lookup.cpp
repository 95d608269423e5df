// Column-index lookups. AND and OR chains are taken as flat operand lists,
// so a chain of any length costs no stack depth.
#include "exec/lookup.hpp"

#include <algorithm>

#include "exec/columns.hpp"
#include "exec/scan_filter.hpp"
#include "exec/scan_record.hpp"
#include "vmn/engine/exec/insert.hpp"

namespace vmn::engine::exec {

namespace {

bool indexed(const ColumnIndex& index, const std::string& name) {
  return std::find(index.columns.begin(), index.columns.end(), name) != index.columns.end();
}

}  // namespace

bool collect_index_terms(const Expr& expr, const ColumnIndex& index, std::vector<IndexTerm>& out) {
  if (const auto* in = expr.as<InListExpr>()) {
    const auto* col = in->expr ? in->expr->as<ColumnExpr>() : nullptr;
    if (col == nullptr || !indexed(index, col->name)) return false;
    const size_t mark = out.size();
    for (const auto& item : in->list) {
      const auto* lit = item.as<LiteralExpr>();
      if (lit == nullptr) {
        out.resize(mark);
        return false;
      }
      out.push_back(IndexTerm{col->name, lit->value});
    }
    return true;
  }
  const auto* bin = expr.as<BinaryExpr>();
  if (bin == nullptr) return false;
  if (bin->op == "=" || bin->op == "==") {
    const Expr* l = bin->left.get();
    const Expr* r = bin->right.get();
    if (l == nullptr || r == nullptr) return false;
    for (int side = 0; side < 2; ++side) {
      const auto* col = (side == 0 ? l : r)->as<ColumnExpr>();
      const auto* lit = (side == 0 ? r : l)->as<LiteralExpr>();
      if (col != nullptr && lit != nullptr && indexed(index, col->name)) {
        out.push_back(IndexTerm{col->name, lit->value});
        return true;
      }
    }
    return false;
  }
  if (bin->op == "OR") {
    // Every operand must be answerable; terms in operand order.
    const size_t mark = out.size();
    for (const Expr* operand : ast::chain_operands(expr, "OR")) {
      if (!collect_index_terms(*operand, index, out)) {
        out.resize(mark);
        return false;
      }
    }
    return true;
  }
  if (bin->op == "AND") {
    // The first answerable operand alone; the full WHERE is tested on every
    // row found.
    for (const Expr* operand : ast::chain_operands(expr, "AND")) {
      const size_t mark = out.size();
      if (collect_index_terms(*operand, index, out)) return true;
      out.resize(mark);
    }
    return false;
  }
  return false;
}

std::optional<std::vector<IndexTerm>> index_terms(const Expr& where, const ColumnIndex& index) {
  std::vector<IndexTerm> terms;
  if (!collect_index_terms(where, index, terms) || terms.empty()) return std::nullopt;
  return terms;
}

namespace {

// The rows the index names for WHERE's terms that WHERE keeps, in ascending
// key order, each handed to `keep(key, values)` with every column decoded;
// false when the lookup does not apply. With `wanted`, only the first
// `wanted` kept rows are handed over: every later record is still read and
// checked, as its error (or its overflow chain's) must end the lookup all
// the same, but WHERE is not tested on it and nothing of it is decoded.
template <class Keep>
Result<bool> lookup_each(vmn::store::Store& store, uint32_t root, const Columns& columns,
                         const Expr& where, ColumnIndex& index, std::optional<size_t> wanted,
                         Keep&& keep) {
  auto terms = index_terms(where, index);
  if (!terms) return false;
  if (auto st = ensure_col_index(index, store, root, columns); !st)
    return std::unexpected(std::move(st).error());

  // Every stored value `=` keeps must be reached by some key text, or the
  // index cannot answer and the scan runs instead.
  std::vector<int64_t> keys;
  for (const auto& term : *terms) {
    auto texts = equal_key_texts(index, term.column, term.value);
    if (!texts) return false;
    for (const auto& text : *texts) {
      for (int64_t k : col_index_lookup(*index.map, term.column, text)) keys.push_back(k);
    }
  }
  // Sorting first makes the repeats neighbours; a hash set would cost an
  // allocation per key for the one or few keys a point lookup finds.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  if (keys.empty()) return true;

  // Each record is checked whole first (so a damaged one fails as its whole
  // decode would, kept or not). WHERE's terms of the form `column op
  // literal` are then decided from the stored fields; the columns WHERE
  // reads are decoded only for a row they leave undecided, and the rest for
  // the rows WHERE keeps. The records are read in place as the walk meets
  // them; a record error waits for the end of the walk, since a storage
  // error met later still wins over it.
  const size_t n = columns.size();
  // The plans a record needs only when its stored fields leave WHERE open
  // (or fail the check) are made at the first such record: a lookup whose
  // filter decides every row never needs them, nor WHERE's column set.
  struct OpenPlans {
    std::vector<size_t> where_fields;
    FieldPlan check, decode_where, decode_rest;
  };
  std::optional<OpenPlans> open_plans;
  auto open = [&]() -> const OpenPlans& {
    if (open_plans) return *open_plans;
    const ColumnSet reads = referenced_columns(&where);
    std::vector<bool> first(n, false), rest(n, false);
    OpenPlans& p = open_plans.emplace();
    for (size_t j = 0; j < n; ++j) {
      first[j] = reads.count(columns[j]) > 0;
      rest[j] = !first[j];
      if (first[j]) p.where_fields.push_back(j);
    }
    p.check = FieldPlan::of(first, n, nullptr, true);
    p.decode_where = FieldPlan::of(first, n, nullptr, false);
    p.decode_rest = FieldPlan::of(rest, n, nullptr, false);
    return p;
  };
  std::optional<FieldPlan> decode_all;
  // The working row below maps "_rowkey" to the row key.
  const FieldFilter filter(columns, where, true);
  RecordFields fields;
  std::vector<Value> values(n);
  RowMap scratch;
  std::optional<EngineError> record_error;
  size_t kept = 0;
  auto visit = [&](int64_t key, std::span<const uint8_t> record) {
    if (record_error) return;
    auto sound = fields.parse_checked(record);
    if (!sound) {
      record_error = row_decode_error(sound.error());
      return;
    }
    const bool past_wanted = wanted && kept >= *wanted;
    // A field that fails: the error of the first in column order, as the
    // check with WHERE's columns decoded gives it. Once the check passes,
    // no later decode of the record can fail.
    if (!*sound) {
      values.assign(n, Value());
      if (auto r = fields.run(open().check, &values); !r) {
        record_error = row_decode_error(r.error());
        return;
      }
    }
    if (past_wanted) return;
    if (*sound) values.assign(n, Value());
    const auto verdict = filter.empty() ? FieldFilter::Verdict::Evaluate : filter.decide(fields);
    if (verdict == FieldFilter::Verdict::Reject) return;
    const FieldPlan* last = nullptr;
    if (verdict == FieldFilter::Verdict::Evaluate) {
      const OpenPlans& p = open();
      if (auto r = fields.run(p.decode_where, &values); !r) {
        record_error = row_decode_error(r.error());
        return;
      }
      for (size_t j : p.where_fields) scratch.set(std::string_view(columns[j]), values[j]);
      scratch.set("_rowkey", Value::integer(key));
      if (row_matches(where, scratch) != Truth::True) return;
      last = &p.decode_rest;
    } else {
      if (!decode_all) decode_all = FieldPlan{std::vector<FieldAction>(n, FieldAction::Decode), FieldAction::Skip};
      last = &*decode_all;
    }
    if (auto r = fields.run(*last, &values); !r) {
      record_error = row_decode_error(r.error());
      return;
    }
    ++kept;
    keep(key, values);
  };
  // Called through a reference: the store's visitor holds one pointer in
  // place, where the walk's many captures would be copied to the heap.
  auto walked = store.tree(root).get_many_each(
      keys, [&visit](int64_t key, std::span<const uint8_t> record) { visit(key, record); });
  if (!walked) return std::unexpected(EngineError::from_storage(std::move(walked).error()));
  if (record_error) return std::unexpected(std::move(*record_error));
  return true;
}

}  // namespace

Result<std::optional<std::vector<RowMap>>> index_lookup_rows(vmn::store::Store& store,
                                                             uint32_t root,
                                                             const Columns& columns,
                                                             const Expr& where,
                                                             ColumnIndex& index) {
  std::vector<RowMap> rows;
  auto applied = lookup_each(store, root, columns, where, index, std::nullopt,
                             [&](int64_t key, std::vector<Value>& values) {
    RowMap row;
    row.reserve(columns.size() + 1);
    for (size_t j = 0; j < columns.size(); ++j) row.set(std::string_view(columns[j]), std::move(values[j]));
    eval::row_set(row, std::string("_rowkey"), Value::integer(key));
    rows.push_back(std::move(row));
  });
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return std::optional<std::vector<RowMap>>();
  return std::optional<std::vector<RowMap>>(std::move(rows));
}

Result<std::optional<std::vector<FoundRow>>> index_lookup_found(vmn::store::Store& store,
                                                                uint32_t root,
                                                                const Columns& columns,
                                                                const Expr& where,
                                                                ColumnIndex& index,
                                                                std::optional<size_t> wanted) {
  std::vector<FoundRow> rows;
  auto applied = lookup_each(store, root, columns, where, index, wanted,
                             [&](int64_t key, std::vector<Value>& values) {
    rows.push_back(FoundRow{key, std::move(values)});
  });
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return std::optional<std::vector<FoundRow>>();
  return std::optional<std::vector<FoundRow>>(std::move(rows));
}

}  // namespace vmn::engine::exec
