// Ordered-index reads. WHERE is walked over its AND operands with an explicit
// stack: the parser accepts chains far deeper than the call stack.
#include "exec/ordered.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "exec/aggregate.hpp"
#include "exec/scan_record.hpp"
#include "exec/select.hpp"
#include "exec/sort.hpp"
#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/exec/insert.hpp"

namespace vmn::engine::exec {

FoundFetch::FoundFetch(size_t width)
    : width_(width), plan_(FieldPlan::of(std::vector<bool>(width, true), width, nullptr, true)) {}

void FoundFetch::decode(std::span<const uint8_t> record) {
  // A missing trailing field reads as Null.
  values_.assign(width_, Value());
  decoded_ = fields_.parse(record);
  if (decoded_) decoded_ = fields_.run(plan_, &values_);
}

Result<std::optional<FoundRow>> FoundFetch::found(vmn::store::StorageResult<bool> held, int64_t key) {
  if (!held) return std::unexpected(EngineError::from_storage(std::move(held).error()));
  if (!*held) return std::optional<FoundRow>();
  if (!decoded_) return std::unexpected(row_decode_error(decoded_.error()));
  return std::optional<FoundRow>(FoundRow{key, std::move(values_)});
}

Result<std::optional<FoundRow>> FoundFetch::operator()(vmn::store::Tree& tree, int64_t key) {
  // The visitor takes `this` alone, so that it fits in the function
  // object's own room instead of an allocation per row.
  return found(tree.get_in_place(key, [this](std::span<const uint8_t> record) { decode(record); }), key);
}

Result<std::optional<FoundRow>> FoundFetch::operator()(vmn::store::Tree& tree, int64_t key,
                                                       vmn::store::RowTrail& trail) {
  return found(tree.get_in_place(key, [this](std::span<const uint8_t> record) { decode(record); }, trail), key);
}

FoundFetch& kept_found_fetch(size_t width) {
  thread_local std::optional<FoundFetch> fetch;
  if (!fetch || fetch->width() != width) fetch.emplace(width);
  return *fetch;
}

namespace {

const BinaryExpr* and_node(const Expr& e) {
  const auto* b = e.as<BinaryExpr>();
  return b != nullptr && b->op == "AND" && b->left && b->right ? b : nullptr;
}

// Calls `leaf` on every operand of the AND tree under `root`, left to right;
// stops when it returns false.
template <class Leaf>
bool each_and_operand(const Expr& root, Leaf&& leaf) {
  std::vector<const Expr*> todo{&root};
  while (!todo.empty()) {
    const Expr* e = todo.back();
    todo.pop_back();
    if (const BinaryExpr* b = and_node(*e)) {
      todo.push_back(b->right.get());
      todo.push_back(b->left.get());
    } else if (!leaf(*e)) {
      return false;
    }
  }
  return true;
}

// The literal of `column > literal` or `column >= literal`, else null.
const Value* lower_bound_literal(const Expr& e, const std::string& column) {
  const auto* b = e.as<BinaryExpr>();
  if (b == nullptr || (b->op != ">" && b->op != ">=") || !b->left || !b->right) return nullptr;
  const auto* col = b->left->as<ColumnExpr>();
  const auto* lit = b->right->as<LiteralExpr>();
  if (col == nullptr || lit == nullptr || col->name != column) return nullptr;
  return &lit->value;
}

bool reads_as_number(const std::string& text) {
  return catalog::parse_integer_text(text) || catalog::parse_float_text(text);
}

// The key below which no row passes `column > v` (or >=). A text that reads
// as a number is compared as one against numbers (integer reading against
// an Int, float reading against a Float), so the lower of its two readings
// bounds both; past 2^53 they can differ.
std::optional<IndexKey> bound_key(const Value& v) {
  if (v.is_int() || v.is_float()) return sort_key_of(v);
  if (!v.is_text()) return std::nullopt;
  auto i = catalog::parse_integer_text(v.as_text());
  auto f = catalog::parse_float_text(v.as_text());
  if (i && f) {
    Value vi = Value::integer(*i), vf = Value::real(*f);
    return sort_key_of(eval::compare_for_sort(vf, vi) == Ordering::Less ? vf : vi);
  }
  if (i) return sort_key_of(Value::integer(*i));
  if (f) return sort_key_of(Value::real(*f));
  return sort_key_of(v);
}

bool is_nan_key(const IndexKey& k) { return k.key.is_float() && std::isnan(k.key.as_float()); }

// Visits the entries from `bound` (inclusive) upwards, or from the top down
// to it; `fn` returns false to stop. A NaN compares equal to every number,
// so `c >= 5` keeps it although the map holds it below all numbers: under a
// number bound the NaN entry is visited too, in its place in the map.
template <class Fn>
Status walk_entries(const OrderedIndexMap& map, bool reverse, const std::optional<IndexKey>& bound,
                    Fn&& fn) {
  auto first = bound ? map.lower_bound(*bound) : map.begin();
  auto nan = map.end();
  if (bound && bound->sort_class == 1 && !is_nan_key(*bound)) {
    nan = map.find(sort_key_of(Value::real(std::numeric_limits<double>::quiet_NaN())));
  }
  bool go_on = true;
  auto step = [&](const OrderedEntry& e) -> Status {
    Result<bool> go = fn(e);
    if (!go) return std::unexpected(std::move(go).error());
    go_on = *go;
    return {};
  };
  if (!reverse) {
    if (nan != map.end()) {
      if (auto st = step(*nan); !st) return st;
    }
    for (auto it = first; go_on && it != map.end(); ++it) {
      if (auto st = step(*it); !st) return st;
    }
  } else {
    for (auto it = map.end(); go_on && it != first;) {
      --it;
      if (auto st = step(*it); !st) return st;
    }
    if (go_on && nan != map.end()) return step(*nan);
  }
  return {};
}

// The row stored under `key`, decoded, with "_rowkey"; none when the tree no
// longer holds the key.
Result<std::optional<RowMap>> fetch_row(vmn::store::Tree& tree, const Columns& columns,
                                        int64_t key) {
  auto record = tree.get(key);
  if (!record) return std::unexpected(EngineError::from_storage(std::move(record).error()));
  if (!*record) return std::optional<RowMap>();
  auto row = decode_row(**record, columns);
  if (!row) return std::unexpected(std::move(row).error());
  eval::row_set(*row, std::string("_rowkey"), Value::integer(key));
  return std::optional<RowMap>(std::move(*row));
}

bool passes(const Expr* where, const RowMap& row) {
  return where == nullptr || row_matches(*where, row) == Truth::True;
}

// The rows passing WHERE, entry by entry in reading order, until at least
// `target` are kept after a whole entry. Rows that fail WHERE or are gone
// from the tree do not count, so the read goes on to later entries in their
// place, as a scan would.
Result<std::vector<RowMap>> gather(vmn::store::Store& store, uint32_t root, const Columns& columns,
                                   const OrderedIndex& index, bool reverse,
                                   const std::optional<IndexKey>& bound, const Expr* where,
                                   int64_t target) {
  vmn::store::Tree tree = store.tree(root);
  std::vector<RowMap> rows;
  auto st = walk_entries(*index.map, reverse, bound, [&](const OrderedEntry& e) -> Result<bool> {
    for (int64_t key : e.second) {
      auto row = fetch_row(tree, columns, key);
      if (!row) return std::unexpected(std::move(row).error());
      if (*row && passes(where, **row)) rows.push_back(std::move(**row));
    }
    return static_cast<int64_t>(rows.size()) < target;
  });
  if (!st) return std::unexpected(std::move(st).error());
  return rows;
}

// gather without a WHERE: every row still stored counts.
Result<std::vector<FoundRow>> gather_found(vmn::store::Store& store, uint32_t root,
                                           const Columns& columns, const OrderedIndex& index,
                                           bool reverse, const std::optional<IndexKey>& bound,
                                           int64_t target) {
  vmn::store::Tree tree = store.tree(root);
  std::vector<FoundRow> rows;
  rows.reserve(static_cast<size_t>(std::min<int64_t>(target, 64)));
  FoundFetch fetch_found(columns.size());
  auto st = walk_entries(*index.map, reverse, bound, [&](const OrderedEntry& e) -> Result<bool> {
    for (int64_t key : e.second) {
      auto row = fetch_found(tree, key);
      if (!row) return std::unexpected(std::move(row).error());
      if (*row) rows.push_back(std::move(**row));
    }
    return static_cast<int64_t>(rows.size()) < target;
  });
  if (!st) return std::unexpected(std::move(st).error());
  return rows;
}

}  // namespace

TextBound text_lower_bound(const Expr& where, const std::string& column) {
  TextBound out;
  out.applicable = each_and_operand(where, [&](const Expr& e) {
    const Value* v = lower_bound_literal(e, column);
    if (v == nullptr || !v->is_text() || reads_as_number(v->as_text())) return false;
    // std::string compares bytes as unsigned, a proper prefix first.
    if (!out.text || v->as_text() > *out.text) out.text = v->as_text();
    return true;
  });
  if (!out.applicable) out.text.reset();
  return out;
}

std::optional<TopNPlan> ordered_limit_plan(const Plan& plan, const std::string& column,
                                           std::optional<int64_t> limit,
                                           std::optional<int64_t> offset, const Expr* where) {
  const auto& term = plan.order_first;
  if (!term || !term->descending || term->datetime || term->column != column) return std::nullopt;
  if (plan.order_second) return std::nullopt;
  if (offset && *offset > 0) return std::nullopt;
  if (!limit || *limit <= 0) return std::nullopt;
  TopNPlan out{std::nullopt, *limit};
  if (where != nullptr) {
    TextBound b = text_lower_bound(*where, column);
    if (!b.applicable) return std::nullopt;
    out.bound = std::move(b.text);
  }
  return out;
}

std::optional<IndexKey> ordered_lower_bound(const Expr* where, const std::string& column) {
  std::optional<IndexKey> best;
  if (where == nullptr) return best;
  each_and_operand(*where, [&](const Expr& e) {
    const Value* v = lower_bound_literal(e, column);
    std::optional<IndexKey> k = v ? bound_key(*v) : std::nullopt;
    if (k && (!best || compare_index_keys(*k, *best) == Ordering::Greater)) best = std::move(k);
    return true;
  });
  return best;
}

std::vector<const OrderedEntry*> ordered_index_entries(const OrderedIndex& index, bool reverse,
                                                       const std::optional<IndexKey>& bound) {
  std::vector<const OrderedEntry*> out;
  (void)walk_entries(*index.map, reverse, bound, [&](const OrderedEntry& e) -> Result<bool> {
    out.push_back(&e);
    return true;
  });
  return out;
}

std::vector<int64_t> ordered_index_range(const OrderedIndex& index, int64_t n,
                                         const std::optional<std::string>& bound) {
  std::optional<IndexKey> key;
  if (bound) key = sort_key_of(Value::text(*bound));
  std::vector<int64_t> out;
  (void)walk_entries(*index.map, true, key, [&](const OrderedEntry& e) -> Result<bool> {
    out.insert(out.end(), e.second.begin(), e.second.end());
    return static_cast<int64_t>(out.size()) < n;
  });
  return out;
}

Result<QueryResult> ordered_extreme(const Plan& plan, vmn::store::Store& store, uint32_t root,
                                    const Columns& columns, OrderedIndex& index,
                                    const Expr* where, std::optional<int64_t> limit) {
  if (auto st = ensure_ordered_index(index, store, root, columns); !st)
    return std::unexpected(std::move(st).error());
  const std::string& func = *plan.aggregate_func;
  vmn::store::Tree tree = store.tree(root);
  std::vector<RowMap> found;
  auto st = walk_entries(*index.map, func == "max", ordered_lower_bound(where, index.column),
                         [&](const OrderedEntry& e) -> Result<bool> {
                           if (e.first.sort_class == 0) return true;  // NULLs take no part
                           for (int64_t key : e.second) {
                             auto row = fetch_row(tree, columns, key);
                             if (!row) return std::unexpected(std::move(row).error());
                             if (*row && passes(where, **row)) {
                               found.push_back(std::move(**row));
                               return false;
                             }
                           }
                           return true;
                         });
  if (!st) return std::unexpected(std::move(st).error());
  return aggregate(func, plan.aggregate_column, found, limit, plan.aggregate_alias);
}

Result<std::optional<QueryResult>> ordered_select(const Plan& plan, vmn::store::Store& store,
                                                  uint32_t root, const Columns& columns,
                                                  OrderedIndex& index, const Expr* where,
                                                  std::optional<int64_t> limit,
                                                  std::optional<int64_t> offset) {
  if (plan.aggregate_func) return std::optional<QueryResult>();
  bool reverse = true;
  std::optional<IndexKey> bound;
  int64_t target = 0;
  if (auto top = ordered_limit_plan(plan, index.column, limit, offset, where)) {
    if (top->bound) bound = sort_key_of(Value::text(std::move(*top->bound)));
    target = top->limit;
  } else {
    const auto& term = plan.order_first;
    if (!term || term->datetime || term->column != index.column || plan.order_second ||
        !limit || *limit <= 0) {
      return std::optional<QueryResult>();
    }
    reverse = term->descending;
    bound = ordered_lower_bound(where, index.column);
    target = saturating_add(offset && *offset > 0 ? *offset : 0, *limit);
  }
  if (auto st = ensure_ordered_index(index, store, root, columns); !st)
    return std::unexpected(std::move(st).error());
  if (where == nullptr) {
    auto rows = gather_found(store, root, columns, index, reverse, bound, target);
    if (!rows) return std::unexpected(std::move(rows).error());
    return std::optional<QueryResult>(finish_found(std::move(*rows), plan, columns, limit, offset));
  }
  auto rows = gather(store, root, columns, index, reverse, bound, where, target);
  if (!rows) return std::unexpected(std::move(rows).error());
  return std::optional<QueryResult>(finish_select(std::move(*rows), plan, columns, limit, offset));
}

}  // namespace vmn::engine::exec
