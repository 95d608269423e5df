// Expression evaluation over one working row, value comparison, sort keys and
// the datetime function.
//
// `RowMap` is the executor's working row: column name to value, in insertion
// order. `eval::evaluate` computes one expression over one row with the
// dialect's three-valued logic and never fails: an unknown column reads as
// NULL, an unknown operator gives Unknown, an unknown function NULL.
//
// Two orders live here. `eval::compare_values` is the dialect's ordering
// within one sort class; it calls a NaN Equal to every number, so it is not a
// strict weak order and must not drive a sort. Sorts and ordered containers
// use `eval::compare_for_sort` (or the key comparators built on it), which
// agrees with `compare_values` on every pair without a NaN and puts all NaNs
// together before every other number.
//
// AND/OR chains may hold hundreds of thousands of terms; evaluation walks a
// chain with `ast::chain_operands` and recurses only into the operands, whose
// nesting the parser bounds.
//
// Thread-safety: pure functions over values the caller owns; a RowMap is a
// plain value type. `datetime` reads the system clock for "now".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/engine/error.hpp"

namespace vmn::engine {

// The working row: entries in insertion order. Names compare exactly (bytes,
// letter case significant). Owns its names and values; copying copies both.
//
// A row of a usual table is found by walking its few entries, which costs
// less than hashing the name; only a row wider than kIndexedFrom keeps a
// name -> position map, built when it reaches that width, so building one of
// the many rows a scan makes allocates nothing beside its entries.
class RowMap {
 public:
  using Entry = std::pair<std::string, Value>;
  static constexpr size_t kIndexedFrom = 16;

  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }

  // Inserts or replaces; an existing name keeps its position.
  void set(std::string name, Value value);
  void set(std::string_view name, Value value);
  void set(const char* name, Value value) { set(std::string_view(name), std::move(value)); }
  // For building a row of names known to differ from every name it holds
  // (a table's columns): the same as set, without looking for the name.
  void add_new(std::string_view name, Value value) { append(std::string(name), std::move(value)); }
  // The stored value, or nullptr.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name) {
    return const_cast<Value*>(static_cast<const RowMap*>(this)->find(name));
  }

  bool operator==(const RowMap& o) const { return entries_ == o.entries_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The position of `name`, or size() when absent.
  size_t position(std::string_view name) const;
  void append(std::string name, Value value);

  std::vector<Entry> entries_;
  // Empty until the row holds kIndexedFrom entries, then names every entry.
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> positions_;
};

// Three-valued truth; the byte values are part of the interface.
enum class Truth : uint8_t { False = 0, True = 1, Unknown = 2 };

// Less -1, Equal 0, Greater 1.
enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };
// The order of the two sides taken the other way round.
inline Ordering reversed(Ordering o) { return static_cast<Ordering>(-static_cast<int8_t>(o)); }

// The result of evaluating an expression: a Value (tags 0..4) or a Truth (5).
class EvalResult {
 public:
  EvalResult() = default;  // Null
  EvalResult(Value v) : rep_(std::move(v)) {}
  EvalResult(Truth t) : rep_(t) {}

  bool is_truth() const { return rep_.index() == 1; }
  bool is_value() const { return rep_.index() == 0; }
  const Value& value() const { return std::get<0>(rep_); }
  Truth truth_value() const { return std::get<1>(rep_); }
  // 0..4 as Value::Kind, 5 for a Truth.
  uint8_t tag() const {
    return is_truth() ? 5 : static_cast<uint8_t>(value().kind());
  }
  // Null or Unknown.
  bool is_null_like() const {
    return is_truth() ? truth_value() == Truth::Unknown : value().is_null();
  }
  // True -> Int 1, False -> Int 0, Unknown -> Null; a Value unchanged.
  Value into_value() &&;
  Value into_value() const&;

  bool operator==(const EvalResult&) const = default;

 private:
  std::variant<Value, Truth> rep_;
};

// One output row: (column name, value) pairs in output order.
using NamedRow = std::vector<std::pair<std::string, Value>>;

// The value part of an ordered-index key: the variants and payloads of Value.
using SortKey = Value;

// The key of one value in the ordered index: (sort class, value).
struct IndexKey {
  uint8_t sort_class = 0;
  SortKey key;
};

// The key of one value for one ORDER BY term.
struct OrderKey {
  uint8_t sort_class = 0;
  Value value;
  bool descending = false;
};

namespace eval {

// ---- Row map (rows.cpp) ----
void row_set(RowMap& row, std::string name, Value value);
void row_set(RowMap& row, std::string_view name, Value value);
// Builds a row in list order; a repeated name replaces the earlier value in
// the earlier position.
RowMap row_from_record(std::vector<std::pair<std::string, Value>> pairs);
const Value* row_lookup(const RowMap& row, std::string_view name);
Value row_get(const RowMap& row, std::string_view name);  // Null when absent

// ---- Evaluation (eval.cpp) ----
EvalResult evaluate(const Expr& expr, const RowMap& row);
// Null -> Unknown; Int != 0, Float != 0.0 (NaN true), non-empty Text/Blob
// -> True; a Truth unchanged.
Truth truth(const EvalResult& r);
Truth truth(const Value& v);
// LIKE without escape character, ASCII case folding, byte-wise "_".
Truth like(const Value& value, const Value& pattern);
// Int as decimal, Float as catalog::real_to_text, anything else "".
std::string number_text(const Value& v);
// datetime modifier arguments: Text unchanged, anything else "".
std::vector<std::string> modifier_texts(std::span<const EvalResult> args);
// True when `expr` calls datetime anywhere (its result may depend on the
// clock through 'now', so it must not be memoised). Does not recurse per node.
bool calls_datetime(const Expr& expr);

// ---- Comparison (compare.cpp) ----
// Null 0, Int and Float 1, Text 2, Blob 3.
uint8_t sort_class(const Value& v);
// The dialect's order within one sort class; other pairs, and a NaN against
// any number, are Equal. Not a strict weak order: never sort with it.
Ordering compare_values(const Value& a, const Value& b);
// The parts of compare_values for numbers: two floats (Equal where either
// is a NaN), and an integer against a float exactly, with no rounding of
// either side (Equal against a NaN).
Ordering float_order(double a, double b);
Ordering int_float_order(int64_t i, double f);
// As compare_values, except that a NaN is Equal only to another NaN and Less
// than every other number: a strict weak order within each sort class.
Ordering compare_for_sort(const Value& a, const Value& b);
// One SQL comparison with NULL handling and number-versus-text coercion;
// Unknown for a NULL side or an unknown operator.
Truth compare(std::string_view op, const Value& a, const Value& b);

// ---- Date and time (datetime.cpp) ----
// Canonical "YYYY-MM-DD HH:MM:SS" in UTC, or Null.
Value datetime(const Value& v);
Value datetime_modified(const Value& v, std::span<const std::string> modifiers);
std::optional<std::string> parse_datetime(std::string_view text);
std::string format_datetime(int64_t seconds);
// Whole seconds since 1970 of the system clock (0 before 1970).
int64_t now_seconds();

}  // namespace eval

namespace exec {

// ---- Row filters and helpers (filter.cpp) ----
Truth row_matches(const Expr& expr, const RowMap& row);
// Keeps, in order and in place, the rows for which row_matches is True.
void retain_matching(std::vector<RowMap>& rows, const Expr& expr);
// The HAVING COUNT(*) test; an unknown operator gives false.
bool having_matches(std::string_view op, int64_t count, int64_t n);
// Keeps, in order, the (output row, count) pairs passing having_matches.
void retain_having(std::vector<std::pair<NamedRow, int64_t>>& groups, std::string_view op,
                   int64_t n);
// One flag per column: named in `referenced`, or exactly "vec_label".
std::vector<bool> needed_column_mask(const std::vector<std::string>& column_names,
                                     const std::unordered_set<std::string>& referenced);
// "type", "name", "tbl_name", "rootpage", "sql", in that order.
RowMap schema_row_map(const SchemaRow& row);
// For each row, one (output name, value) pair per item, in item order.
std::vector<NamedRow> evaluate_items(const std::vector<RowMap>& rows,
                                     const std::vector<Projection>& items);

// ---- Sort keys (compare.cpp) ----
IndexKey sort_key_of(const Value& v);
// Order of ordered-index keys: sort class, then compare_for_sort.
Ordering compare_index_keys(const IndexKey& a, const IndexKey& b);
struct IndexKeyLess {
  bool operator()(const IndexKey& a, const IndexKey& b) const {
    return compare_index_keys(a, b) == Ordering::Less;
  }
};
// With `through_datetime` the value is first passed through eval::datetime.
OrderKey sort_key(const Value& v, bool descending, bool through_datetime);
// Sort class, then compare_for_sort; reversed when `a` is descending.
Ordering compare_order_keys(const OrderKey& a, const OrderKey& b);
// Sort class, then compare_for_sort, ascending: a strict weak order over
// every Value, for sorts and ordered containers.
Ordering compare_sorted(const Value& a, const Value& b);
struct ValueLess {
  bool operator()(const Value& a, const Value& b) const {
    return compare_sorted(a, b) == Ordering::Less;
  }
};

}  // namespace exec
}  // namespace vmn::engine
