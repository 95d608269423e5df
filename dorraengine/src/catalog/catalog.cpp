// Read-only questions the engine asks the catalog, and the rewrite of a
// stored CREATE TABLE text on RENAME.
#include <algorithm>

#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/engine/parse/lexer.hpp"

namespace vmn::engine {

// Linear scan in declaration order with an exact, case-sensitive match. The returned pointer
// points into tables and stays good only until that vector grows or loses an element.
const TableDef* Catalog::find_table(std::string_view name) const {
  for (const TableDef& t : tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

TableDef* Catalog::find_table_mut(std::string_view name) {
  return const_cast<TableDef*>(std::as_const(*this).find_table(name));
}

Result<std::vector<std::string>> Catalog::column_names(std::string_view table) const {
  const TableDef* t = find_table(table);
  if (t == nullptr) return op_error("catalog: unknown table " + std::string(table));
  std::vector<std::string> out;
  out.reserve(t->columns.size());
  for (const ColumnDef& c : t->columns) out.push_back(c.name);
  return out;
}

Result<std::vector<TableInfoRow>> Catalog::table_info(std::string_view table) const {
  const TableDef* t = find_table(table);
  if (t == nullptr) return op_error("catalog: unknown table " + std::string(table));
  std::vector<TableInfoRow> rows;
  for (size_t i = 0; i < t->columns.size(); ++i) {
    const ColumnDef& c = t->columns[i];
    // One row per column in declaration order: the position is the cid, notnull is 1 for a
    // non-nullable column, dflt is NULL when no default was read, and pk is 1 or 0. For example,
    // the third column gets cid 2.
    rows.push_back({static_cast<int64_t>(i), c.name, c.decl_type, c.nullable ? 0 : 1,
                    c.default_value.value_or(Value::null()), c.primary_key ? 1 : 0});
  }
  return rows;
}

std::vector<IndexListRow> Catalog::index_list(std::string_view table) const {
  std::vector<IndexListRow> rows;
  auto it = indexes.find(table);
  if (it == indexes.end()) return rows;
  int64_t seq = 0;
  // Walks the list backwards, so the most recently added index gets seq 0. With ix_a added before
  // ix_b, ix_b is 0 and ix_a is 1. Every row reports origin "c".
  for (auto d = it->second.rbegin(); d != it->second.rend(); ++d) {
    rows.push_back({seq++, d->name, d->unique, "c", d->partial});
  }
  return rows;
}

std::vector<SchemaRow> Catalog::schema_rows() const {
  std::vector<SchemaRow> rows;
  for (const TableDef& t : tables) {
    if (t.name.starts_with("sqlite_")) continue;
    auto root = root_pages.find(t.name);
    auto sql = create_sql.find(t.name);
    // A table without a root-page entry shows 0, and one without stored text shows NULL.
    rows.push_back({"table", t.name, t.name, root == root_pages.end() ? 0 : root->second,
                    sql == create_sql.end() ? Value::null() : Value::text(sql->second)});
  }
  for (const auto& [table, list] : indexes) {
    for (const IndexDef& d : list) {
      // The index text is rebuilt from the stored fields, so it always names one column and
      // carries no WHERE clause and no IF NOT EXISTS.
      std::string text = std::string("CREATE ") + (d.unique ? "UNIQUE " : "") + "INDEX " +
                         d.name + " ON " + table + " (" + d.column + ")";
      rows.push_back({"index", d.name, table, 0, Value::text(std::move(text))});
    }
  }
  return rows;
}

std::vector<std::pair<std::string, bool>> Catalog::indexed_columns(std::string_view table) const {
  NameMap<bool> all_partial;
  if (auto it = indexes.find(table); it != indexes.end()) {
    for (const IndexDef& d : it->second) {
      auto [pos, inserted] = all_partial.try_emplace(d.column, d.partial);
      // A column maps to true only while every index on it is partial. A partial index followed by
      // a full one on a gives true from try_emplace, and the second index turns it to false.
      if (!inserted && !d.partial) pos->second = false;
    }
  }
  return {all_partial.begin(), all_partial.end()};
}

bool Catalog::has_index(std::string_view table, std::string_view index) const {
  auto it = indexes.find(table);
  if (it == indexes.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const IndexDef& d) { return ascii_iequals(d.name, index); });
}

namespace catalog {

namespace {

bool is_word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A name that does not lex back as one word keeps its brackets.
std::string name_for_text(std::string_view name) {
  // t2 stays t2, while my table or 2nd, which would not lex as a single word, become [my table]
  // and [2nd].
  bool plain = !name.empty() && is_word_start(name[0]) &&
               std::all_of(name.begin(), name.end(), is_word_char);
  return plain ? std::string(name) : "[" + std::string(name) + "]";
}

}  // namespace

std::string rewrite_create_table(std::string_view sql, std::string_view old_name,
                                 std::string_view new_name) {
  // Positions found in the upper-cased copy are used directly on sql, which relies on the copy
  // keeping each byte at its place.
  std::string up = ascii_upper(sql);
  // The first occurrence anywhere in the text is used, not only one at its start. Without any, the
  // text comes back unchanged.
  size_t at = up.find("CREATE TABLE");
  if (at == std::string::npos) return std::string(sql);
  size_t i = at + 12;
  while (i < sql.size() && is_space(sql[i])) ++i;
  if (up.compare(i, 13, "IF NOT EXISTS") == 0) {
    i += 13;
    while (i < sql.size() && is_space(sql[i])) ++i;
  }
  if (i >= sql.size()) return std::string(sql);
  size_t name_start = i, name_end, after;
  std::string_view name;
  if (sql[i] == '[') {
    size_t close = sql.find(']', i + 1);
    if (close == std::string_view::npos || close == i + 1) return std::string(sql);
    name = sql.substr(i + 1, close - i - 1);
    name_end = close;
    after = close + 1;
  } else if (is_word_start(sql[i])) {
    name_end = i;
    while (name_end < sql.size() && is_word_char(sql[name_end])) ++name_end;
    name = sql.substr(i, name_end - i);
    after = name_end;
  } else {
    return std::string(sql);
  }
  // The name is compared ignoring ASCII case, so a stored Users still matches the old name users.
  // Any other name leaves the text untouched.
  if (!ascii_iequals(name, old_name)) return std::string(sql);
  // Only the name is replaced, brackets included, keeping everything before and after it. For
  // example, create table [Old T](a), renamed from old t to n, becomes create table n(a).
  return std::string(sql.substr(0, name_start)) + name_for_text(new_name) +
         std::string(sql.substr(after));
}

}  // namespace catalog
}  // namespace vmn::engine
