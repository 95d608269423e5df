// Catalog: the in-memory schema of one connection (tables with their columns
// in order, single-column indexes, CREATE TABLE texts and root pages).
//
// It is never stored as such: the meta table replays the stored DDL texts
// through `apply_ddl` at open, and each DDL statement that runs later is
// applied the same way. Every change is built on a copy and installed only
// when it succeeded, so a failing statement leaves the catalog unchanged.
//
// Two modes: `Execute` for a statement a user runs now (malformed or
// inconsistent statements are refused), `Replay` for stored histories, which
// must keep opening as they always did.
//
// Thread-safety: none of its own; a catalog belongs to one connection and is
// used under that connection's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/error.hpp"

namespace vmn::engine {

struct ColumnDef {
  std::string name;
  std::string decl_type = "TEXT";  // canonical
  bool nullable = true;
  bool primary_key = false;
  std::optional<Value> default_value;  // already converted to decl_type

  bool operator==(const ColumnDef&) const = default;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;

  bool operator==(const TableDef&) const = default;
};

struct IndexDef {
  std::string name;
  std::string column;
  bool unique = false;
  bool partial = false;

  bool operator==(const IndexDef&) const = default;
};

struct TableInfoRow {
  int64_t cid;
  std::string name;
  std::string type;
  int64_t notnull;
  Value dflt_value;
  int64_t pk;
};

struct IndexListRow {
  int64_t seq;
  std::string name;
  bool unique;
  std::string origin;  // always "c"
  bool partial;
};

struct SchemaRow {
  std::string type;  // "table" or "index"
  std::string name;
  std::string tbl_name;
  uint64_t rootpage;
  Value sql;
};

struct CreateIndexInfo {
  std::string index_name;
  std::string table;
  std::string column;
  bool if_not_exists = false;
  bool partial = false;
  bool unique = false;
};

enum class DdlMode : uint8_t { Execute, Replay };

// Byte-wise ordered maps, searchable by string_view.
template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

class Catalog {
 public:
  // Applies a Ddl statement of kind create_table, create_index, drop_table,
  // alter_add_column, alter_drop_column or alter_rename_table; any other
  // statement succeeds without effect. On failure nothing changes.
  Status apply_ddl(const Statement& st, DdlMode mode = DdlMode::Execute);
  Status drop_table(std::string_view sql, DdlMode mode = DdlMode::Execute);
  Status add_index(std::string_view sql, DdlMode mode = DdlMode::Execute);
  void set_root_page(const std::string& table, uint64_t root) { root_pages[table] = root; }

  // Queries (all case-sensitive on table names).
  const TableDef* find_table(std::string_view name) const;
  Result<std::vector<std::string>> column_names(std::string_view table) const;
  Result<std::vector<TableInfoRow>> table_info(std::string_view table) const;
  std::vector<IndexListRow> index_list(std::string_view table) const;
  std::vector<SchemaRow> schema_rows() const;
  // (column, every index on it is partial), by column name.
  std::vector<std::pair<std::string, bool>> indexed_columns(std::string_view table) const;
  bool has_index(std::string_view table, std::string_view index) const;

  bool operator==(const Catalog&) const = default;

  std::vector<TableDef> tables;  // creation order
  NameMap<std::vector<IndexDef>> indexes;
  NameMap<std::string> create_sql;
  NameMap<uint64_t> root_pages;

 private:
  TableDef* find_table_mut(std::string_view name);
  Status create_table(std::string_view sql, DdlMode mode);
  Status alter_add_column(std::string_view sql, DdlMode mode);
  Status alter_drop_column(std::string_view sql, DdlMode mode);
  Status alter_rename_table(std::string_view sql, DdlMode mode);
  Status drop_table_in_place(std::string_view sql, DdlMode mode);
  Status add_index_in_place(std::string_view sql, DdlMode mode);
};

namespace catalog {

// Reads CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table (column) [WHERE]
// at fixed token positions; only a lexer error fails. Missing parts read as
// empty names.
Result<CreateIndexInfo> parse_create_index(std::string_view sql);

// Checks what parse_create_index does not: the fixed words, a name, exactly
// one column, and that the table and column exist in `cat`.
Status check_create_index(std::string_view sql, const Catalog& cat);

// The CREATE TABLE text with its table name replaced, or an unchanged copy
// when the text does not name `old_name`.
std::string rewrite_create_table(std::string_view sql, std::string_view old_name,
                                 std::string_view new_name);

// "DDL: expected <word>, got <WORD>".
EngineError expected_word_error(std::string_view word, std::string_view got_upper);

// The table and column that an ALTER TABLE ... DROP [COLUMN] text names.
Result<std::pair<std::string, std::string>> parse_drop_column(std::string_view sql);

}  // namespace catalog
}  // namespace vmn::engine
