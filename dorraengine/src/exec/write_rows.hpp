// Shared steps of UPDATE, DELETE and the conflict clauses of INSERT: reading
// the table's rows whole, and writing them in the statement's transaction
// with the table's write generation raised once before the first row write.
//
// Thread-safety: runs on the caller's thread under the connection's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vmn/engine/exec/autocommit.hpp"
#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/engine/exec/insert.hpp"

namespace vmn::engine::exec {

struct KeyedRow {
  int64_t key = 0;
  RowMap row;
};

// Every row of the table through the store's full scan (one count on the
// full-scan counter), decoded whole, in ascending key order; those for which
// `where` (when given) is True are appended to `out`.
Status scan_selected_rows(Store& store, uint32_t root, const std::vector<std::string>& columns,
                          const Expr* where, std::vector<KeyedRow>& out);

// A row as stored: its key and its values in the table's column order (Null
// for a field past the record's end).
struct StoredRow {
  int64_t key = 0;
  std::vector<Value> values;
};

// scan_selected_rows, each row's values kept as they are.
Status scan_selected_values(Store& store, uint32_t root, const std::vector<std::string>& columns,
                            const Expr* where, std::vector<StoredRow>& out);

// A stored row as a working row over every column, values in declared order.
// `columns` must differ from one another, as a table's do.
RowMap row_of_values(const std::vector<std::string>& columns, const std::vector<Value>& values);
RowMap row_of_values(const std::vector<std::string>& columns, std::vector<Value>&& values);

// The table's values of `row` in declared order (Null where absent).
std::vector<Value> values_of_row(const std::vector<ColumnDef>& columns, const RowMap& row);

// A statement about to change rows of a table that has a column index raises
// the table's write generation once, before its first row write, so the
// memos keyed by it stop answering even when the statement fails midway
// inside a caller's transaction. On error the statement's own transaction is
// rolled back.
Status raise_generation_before_write(AutocommitGuard& guard, MetaCache& meta, Store& store,
                                     const std::string& table, TableCaches caches);

// Runs `write_one(tree, i)` for i from 0 to `count` - 1 on the table's tree
// (root `root`) in the statement's own transaction or the caller's, after
// raising the write generation as raise_generation_before_write does. The
// first failed write stops the loop and rolls the statement's own
// transaction back; a caller's transaction is left to its owner.
// `trail`, when given, is where the statement read a row it is to write:
// the raise of the generation writes only the meta table's pages, so a
// trail taken with no page written since before the raise is stamped as
// taken after it, and Tree::insert_along still lands where it says.
Status write_rows_in_statement(
    Store& store, MetaCache& meta, uint32_t root, const std::string& table, bool in_transaction,
    TableCaches caches, size_t count,
    const std::function<vmn::store::StorageStatus(vmn::store::Tree&, size_t)>& write_one,
    vmn::store::RowTrail* trail = nullptr);

// Empties the ordered index and marks it unbuilt, so its next reader builds
// it again; the entries are parked in `retired` until that build.
void unbuild_ordered(OrderedIndex& index);

// Whether two stored values (nullptr: absent) give the same index key text.
// Floats go by their bits, as their key texts do (0.0 and -0.0 differ).
bool same_index_key(const Value* a, const Value* b);

// What a row's change moves in the column and ordered indexes of `caches`:
// the values that changed, pointing into the two rows (which must outlive
// it), and the column index's key texts of them. Found once for the
// prefetch and the change, which each looked them up by name and made the
// texts again.
class IndexedChange {
 public:
  IndexedChange(TableCaches caches, RowView before, RowView after);
  // The same for a row held some other way: before(name) and after(name)
  // give its value of a column (nullptr: none), as row_lookup gives a
  // working row's. Only the column and ordered indexes take this change.
  template <class Before, class After>
    requires std::is_invocable_r_v<const Value*, const Before&, std::string_view> &&
             std::is_invocable_r_v<const Value*, const After&, std::string_view>
  IndexedChange(TableCaches caches, const Before& before, const After& after)
      : caches_(caches) {
    caches_.id = nullptr;
    caches_.unique = nullptr;
    caches_.chain = nullptr;
    find_changes(before, after);
  }
  IndexedChange(const IndexedChange&) = delete;
  IndexedChange& operator=(const IndexedChange&) = delete;

  // Asks for the lines the change will search in the column and ordered
  // indexes, so that the misses overlap the record write in between.
  // Changes nothing.
  void prefetch() const;
  // Moves the row at `key` in the column and ordered indexes; then the
  // other records of `caches` take the change as exec::change_row does.
  void apply(int64_t key) const;

 private:
  std::span<const ColumnChange> columns() const {
    return {many_.empty() ? few_ : many_.data(), count_};
  }

  template <class Before, class After>
  void find_changes(const Before& before, const After& after) {
    if (const OrderedIndex* ordered = caches_.ordered; ordered != nullptr && ordered->built) {
      ordered_gone_ = before(ordered->column);
      ordered_came_ = after(ordered->column);
      ordered_moves_ = !same_index_key(ordered_gone_, ordered_came_);
    }
    const ColumnIndex* index = caches_.columns;
    if (index == nullptr || !index->built) return;
    if (index->columns.size() > kFew) many_.resize(index->columns.size());
    ColumnChange* changes = many_.empty() ? few_ : many_.data();
    for (const std::string& c : index->columns) {
      const Value* a = before(c);
      const Value* b = after(c);
      if (same_index_key(a, b)) continue;
      ColumnChange& change = changes[count_++];
      change.column = &c;
      if (a != nullptr) change.gone_key = index_key_text(*a);
      if (b != nullptr) change.came_key = index_key_text(*b);
    }
  }

  TableCaches caches_;
  // The rows whose other records take the change; none for a row held
  // some other way.
  std::optional<RowView> before_;
  std::optional<RowView> after_;
  bool ordered_moves_ = false;
  const Value* ordered_gone_ = nullptr;
  const Value* ordered_came_ = nullptr;
  // The changed columns of the column index, in the order of its columns.
  static constexpr size_t kFew = 4;
  ColumnChange few_[kFew];
  std::vector<ColumnChange> many_;
  size_t count_ = 0;
};

// The row at `key` changes from `before` to `after` in every record
// handed in, as exec::change_row does; the column and ordered indexes move
// the row only where its value changed (the rest would be removed and
// entered again under the same key).
void change_indexed_row(TableCaches caches, RowView before, RowView after, int64_t key);

// Asks for the lines that change_indexed_row(caches, before, after, ...)
// will search in the column and ordered indexes (only where a value
// changes), so that the misses overlap the record write in between.
// Changes nothing.
void prefetch_indexed_change(TableCaches caches, RowView before, RowView after);

std::unexpected<EngineError> storage_error(vmn::store::StorageError&& e);

}  // namespace vmn::engine::exec
