// DDL texts applied to the catalog. The text is lexed again and walked with a
// small cursor that reads a few constructs at fixed places: names, one type
// word per column, NOT NULL, PRIMARY KEY and DEFAULT. Everything else in a
// column or table constraint (type arguments, COLLATE, REFERENCES lists,
// CHECK expressions) is passed over as balanced parenthesised groups, so it
// never turns into columns of its own.
#include <algorithm>

#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/engine/parse/lexer.hpp"
#include "vmn/engine/parse/parser.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine {

namespace {

class DdlCursor {
 public:
  explicit DdlCursor(std::vector<Token> toks) : toks_(std::move(toks)) {}

  bool done() const { return pos_ >= toks_.size() || toks_[pos_].kind == TokenKind::Eof; }
  const Token* tok() const { return pos_ < toks_.size() ? &toks_[pos_] : nullptr; }
  std::string text() const { return tok() ? parser::token_text(*tok()) : ""; }
  std::string word() const { return ascii_upper(text()); }
  bool is(std::string_view punct_or_word) const { return !done() && word() == punct_or_word; }
  bool is_punct(char c) const {
    return !done() && tok()->kind == TokenKind::Punct && tok()->text[0] == c;
  }
  bool is_name() const {
    return !done() && (tok()->kind == TokenKind::Keyword || tok()->kind == TokenKind::Ident);
  }
  void advance() { ++pos_; }
  Status expect_word(std::string_view w) {
    std::string got = word();
    advance();
    if (got != w) return std::unexpected(catalog::expected_word_error(w, got));
    return {};
  }
  // At "(": consumes the balanced group, stopping at the end of the text.
  void skip_group() {
    int depth = 0;
    while (!done()) {
      if (is_punct('(')) ++depth;
      if (is_punct(')')) --depth;
      advance();
      if (depth == 0) return;
    }
  }

 private:
  std::vector<Token> toks_;
  size_t pos_ = 0;
};

Result<DdlCursor> open_cursor(std::string_view sql) {
  VMN_LET(toks, lexer::tokenize(sql));
  return DdlCursor(std::move(*toks));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// x'..' text to bytes; any fault gives the empty blob.
Value blob_default(std::string_view text) {
  if (!text.empty() && (text[0] == 'x' || text[0] == 'X')) text.remove_prefix(1);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  vmn::store::Bytes out;
  if (text.size() % 2 != 0) return Value::blob({});
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return Value::blob({});
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return Value::blob(std::move(out));
}

// A DEFAULT value from one token (two for x followed by a string): a blob,
// quoted text as is, NULL, an integer or float text, else the token's own text.
Value read_default_token(DdlCursor& c) {
  if (!c.done() && c.tok()->kind == TokenKind::Blob) {
    std::string t = c.text();
    c.advance();
    return blob_default(t);
  }
  std::string t = c.text();
  c.advance();
  if ((t == "x" || t == "X") && !c.done() && c.tok()->kind == TokenKind::String) {
    std::string s = c.text();
    c.advance();
    return blob_default(s);
  }
  if (t.size() > 1 && t.front() == '\'' && t.back() == '\'') {
    return Value::text(t.substr(1, t.size() - 2));
  }
  if (ascii_upper(t) == "NULL") return Value::null();
  if (auto i = catalog::parse_integer_text(t)) return Value::integer(*i);
  if (auto f = catalog::parse_float_text(t)) return Value::real(*f);
  return Value::text(std::move(t));
}

// DEFAULT (x) with one token inside reads x; a longer expression cannot be
// evaluated here and is refused when the statement runs.
Result<Value> read_default(DdlCursor& c, DdlMode mode) {
  if (!c.is_punct('(')) return read_default_token(c);
  DdlCursor probe = c;
  probe.advance();
  if (!probe.done() && !probe.is_punct('(') && !probe.is_punct(')')) {
    DdlCursor after = probe;
    after.advance();
    if (after.is_punct(')')) {
      Value v = read_default_token(probe);
      probe.advance();
      c = probe;
      return v;
    }
  }
  if (mode == DdlMode::Execute) return op_error("DDL: unsupported DEFAULT expression");
  c.skip_group();
  return Value::text("(");
}

bool is_constraint_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {"NOT",     "CHECK",      "UNIQUE",     "PRIMARY",
                                                "DEFAULT", "REFERENCES", "CONSTRAINT", "AUTOINCREMENT"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Type word and constraints of one column, after its name. Stops before the
// "," or ")" that ends the definition.
Result<ColumnDef> read_column_rest(DdlCursor& c, std::string name, DdlMode mode) {
  ColumnDef col;
  col.name = std::move(name);
  if (c.is_name() && !is_constraint_word(c.word())) {
    col.decl_type = catalog::normalize_type_name(c.text());
    c.advance();
    if (c.is_punct('(')) c.skip_group();  // VARCHAR(20), DECIMAL(10,2)
  }
  while (!c.done() && !c.is_punct(',') && !c.is_punct(')')) {
    std::string w = c.word();
    if (w == "NOT") {
      c.advance();
      if (c.is("NULL")) {
        c.advance();
        col.nullable = false;
      }
    } else if (w == "PRIMARY") {
      c.advance();
      if (mode == DdlMode::Execute) {
        VMN_TRY(c.expect_word("KEY"));
      } else {
        c.advance();
      }
      col.primary_key = true;
    } else if (w == "DEFAULT") {
      c.advance();
      // Read leniently, a missing value would take the "," or ")" as the
      // default and swallow the next column.
      if (mode == DdlMode::Execute && (c.done() || c.is_punct(',') || c.is_punct(')'))) {
        return op_error("DDL: missing DEFAULT value for column " + col.name);
      }
      VMN_LET(v, read_default(c, mode));
      col.default_value = std::move(*v);
    } else if (w == "REFERENCES") {
      c.advance();
      c.advance();
      if (c.is_punct('(')) c.skip_group();
    } else if (c.is_punct('(')) {
      c.skip_group();
    } else {
      c.advance();  // UNIQUE, AUTOINCREMENT, COLLATE x, CHECK, ON DELETE ...
    }
  }
  if (col.default_value) {
    col.default_value = catalog::apply_affinity(std::move(*col.default_value), col.decl_type);
  }
  return col;
}

bool has_column_ci(const TableDef& t, std::string_view name) {
  return std::any_of(t.columns.begin(), t.columns.end(),
                     [&](const ColumnDef& c) { return ascii_iequals(c.name, name); });
}

std::string_view trim(std::string_view s) {
  auto ws = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A table constraint: up to its first "(" group, collecting the names of a
// PRIMARY KEY list, then on to the "," or ")" that ends the item (so that
// FOREIGN KEY (a) REFERENCES u (b) leaves nothing behind).
void read_table_constraint(DdlCursor& c, bool primary, TableDef& t) {
  while (!c.done() && !c.is_punct('(')) c.advance();
  std::vector<std::string> names;
  if (c.is_punct('(')) {
    c.advance();
    int depth = 1;
    while (!c.done()) {
      if (c.is_punct('(')) {
        ++depth;
      } else if (c.is_punct(')')) {
        if (--depth == 0) {
          c.advance();
          break;
        }
      } else if (!c.is_punct(',') && primary && depth == 1) {
        names.push_back(c.text());
      }
      c.advance();
    }
  }
  while (!c.done() && !c.is_punct(',') && !c.is_punct(')')) {
    if (c.is_punct('(')) {
      c.skip_group();
    } else {
      c.advance();
    }
  }
  if (c.is_punct(',')) c.advance();
  for (ColumnDef& col : t.columns) {
    for (const std::string& n : names) {
      if (ascii_iequals(col.name, n)) {
        col.nullable = false;
        col.primary_key = true;
      }
    }
  }
}

}  // namespace

EngineError catalog::expected_word_error(std::string_view word, std::string_view got_upper) {
  return EngineError::operational("DDL: expected " + std::string(word) + ", got " +
                                  std::string(got_upper));
}

Status Catalog::create_table(std::string_view sql, DdlMode mode) {
  VMN_LET(c, open_cursor(sql));
  VMN_TRY(c->expect_word("CREATE"));
  VMN_TRY(c->expect_word("TABLE"));
  if (c->is("IF")) {
    c->advance();
    VMN_TRY(c->expect_word("NOT"));
    VMN_TRY(c->expect_word("EXISTS"));
  }
  if (mode == DdlMode::Execute && !c->is_name()) {
    return op_error("DDL: expected table name, got " + c->word());
  }
  TableDef t;
  t.name = c->text();
  c->advance();
  VMN_TRY(c->expect_word("("));
  while (!c->done() && !c->is_punct(')')) {
    std::string w = c->word();
    if (w == "CHECK" || w == "UNIQUE" || w == "FOREIGN" || w == "CONSTRAINT" || w == "PRIMARY") {
      read_table_constraint(*c, w == "PRIMARY", t);
      continue;
    }
    if (mode == DdlMode::Execute && !c->is_name()) {
      return op_error("DDL: expected column name, got " + w);
    }
    std::string name = c->text();
    c->advance();
    VMN_LET(col, read_column_rest(*c, std::move(name), mode));
    if (has_column_ci(t, col->name)) return op_error("duplicate column name: " + col->name);
    t.columns.push_back(std::move(*col));
    if (c->is_punct(',')) c->advance();
  }
  if (mode == DdlMode::Execute && t.columns.empty()) {
    return op_error("DDL: table " + t.name + " has no columns");
  }
  create_sql[t.name] = std::string(trim(sql));
  if (TableDef* existing = find_table_mut(t.name)) {
    existing->columns = std::move(t.columns);
  } else {
    tables.push_back(std::move(t));
  }
  return {};
}

// ALTER TABLE t ADD [COLUMN] c <type> <constraints>. The definition is read
// like one of CREATE TABLE, so DEFAULT and NOT NULL take effect; rows written
// before the column existed read its default.
Status Catalog::alter_add_column(std::string_view sql, DdlMode mode) {
  VMN_LET(c, open_cursor(sql));
  VMN_TRY(c->expect_word("ALTER"));
  VMN_TRY(c->expect_word("TABLE"));
  std::string table = c->text();
  c->advance();
  VMN_TRY(c->expect_word("ADD"));
  if (c->is("COLUMN")) c->advance();
  if (mode == DdlMode::Execute && !c->is_name()) {
    return op_error("DDL: expected column name, got " + c->word());
  }
  std::string name = c->text();
  c->advance();
  VMN_LET(col, read_column_rest(*c, std::move(name), mode));
  TableDef* t = find_table_mut(table);
  if (t == nullptr) return op_error("catalog: unknown table " + table + " in ALTER TABLE");
  if (has_column_ci(*t, col->name)) return op_error("duplicate column name: " + col->name);
  if (mode == DdlMode::Execute) {
    if (col->primary_key) return op_error("Cannot add a PRIMARY KEY column");
    if (!col->nullable && (!col->default_value || col->default_value->is_null())) {
      return op_error("Cannot add a NOT NULL column with default value NULL");
    }
  }
  // Stored histories from before these checks may hold NOT NULL without a
  // default; the rows written before it hold no value, so it stays nullable.
  if (!col->default_value || col->default_value->is_null()) col->nullable = true;
  col->primary_key = false;
  t->columns.push_back(std::move(*col));
  return {};
}

Result<std::pair<std::string, std::string>> catalog::parse_drop_column(std::string_view sql) {
  VMN_LET(c, open_cursor(sql));
  VMN_TRY(c->expect_word("ALTER"));
  VMN_TRY(c->expect_word("TABLE"));
  std::string table = c->text();
  c->advance();
  VMN_TRY(c->expect_word("DROP"));
  if (c->is("COLUMN")) c->advance();
  return std::pair{std::move(table), c->text()};
}

// Names match exactly: a stored DROP COLUMN whose name differed in case
// never removed anything, and its rows still hold that field.
Status Catalog::alter_drop_column(std::string_view sql, DdlMode mode) {
  VMN_LET(names, catalog::parse_drop_column(sql));
  const auto& [table, column] = *names;
  TableDef* t = find_table_mut(table);
  if (t == nullptr) {
    if (mode == DdlMode::Replay) return {};
    return op_error("catalog: unknown table " + table + " in ALTER TABLE DROP COLUMN");
  }
  auto it = std::find_if(t->columns.begin(), t->columns.end(),
                         [&](const ColumnDef& c) { return c.name == column; });
  if (it == t->columns.end()) {
    if (mode == DdlMode::Replay) return {};
    return op_error("catalog: unknown column " + column + " in ALTER TABLE DROP COLUMN");
  }
  if (mode == DdlMode::Execute && t->columns.size() == 1) {
    return op_error("cannot drop the only column of table " + table);
  }
  t->columns.erase(it);
  // An index on a column that is gone can only mislead the index builders.
  // Index columns name table columns ignoring case (CREATE INDEX ... (A) on
  // column a), so they are matched that way here too.
  if (auto ix = indexes.find(table); ix != indexes.end()) {
    std::erase_if(ix->second, [&](const IndexDef& d) { return ascii_iequals(d.column, column); });
  }
  return {};
}

Status Catalog::alter_rename_table(std::string_view sql, DdlMode mode) {
  VMN_LET(c, open_cursor(sql));
  VMN_TRY(c->expect_word("ALTER"));
  VMN_TRY(c->expect_word("TABLE"));
  std::string old_name = c->text();
  c->advance();
  VMN_TRY(c->expect_word("RENAME"));
  VMN_TRY(c->expect_word("TO"));
  std::string new_name = c->text();
  TableDef* t = find_table_mut(old_name);
  if (t == nullptr) {
    return op_error("catalog: unknown table " + old_name + " in ALTER TABLE RENAME");
  }
  if (mode == DdlMode::Execute) {
    if (!c->is_name()) return op_error("DDL: expected table name, got " + c->word());
    if (find_table(new_name) != nullptr) {
      return op_error("table " + new_name + " already exists");
    }
  }
  t->name = new_name;
  auto move_entry = [&](auto& map) {
    if (auto node = map.extract(old_name)) {
      node.key() = new_name;
      map.insert_or_assign(new_name, std::move(node.mapped()));
    }
  };
  move_entry(indexes);
  move_entry(root_pages);
  if (auto node = create_sql.extract(old_name)) {
    create_sql[new_name] = catalog::rewrite_create_table(node.mapped(), old_name, new_name);
  }
  return {};
}

Status Catalog::drop_table_in_place(std::string_view sql, DdlMode mode) {
  VMN_LET(c, open_cursor(sql));
  VMN_TRY(c->expect_word("DROP"));
  VMN_TRY(c->expect_word("TABLE"));
  bool if_exists = false;
  if (c->is("IF")) {
    c->advance();
    VMN_TRY(c->expect_word("EXISTS"));
    if_exists = true;
  }
  std::string name = c->text();
  auto it = std::find_if(tables.begin(), tables.end(),
                         [&](const TableDef& t) { return t.name == name; });
  if (it == tables.end()) {
    if (if_exists) return {};
    return op_error("catalog: unknown table " + name + " in DROP TABLE");
  }
  tables.erase(it);
  indexes.erase(name);
  create_sql.erase(name);
  root_pages.erase(name);
  return {};
}

Result<CreateIndexInfo> catalog::parse_create_index(std::string_view sql) {
  VMN_LET(c, open_cursor(sql));
  CreateIndexInfo info;
  c->advance();  // CREATE
  if (c->is("UNIQUE")) {
    info.unique = true;
    c->advance();
  }
  c->advance();  // INDEX
  if (c->is("IF")) {
    info.if_not_exists = true;
    c->advance();
    c->advance();
    c->advance();
  }
  info.index_name = c->text();
  c->advance();
  c->advance();  // ON
  info.table = c->text();
  c->advance();
  c->advance();  // (
  info.column = c->text();
  c->advance();
  c->advance();  // )
  info.partial = c->is("WHERE");
  return info;
}

Status catalog::check_create_index(std::string_view sql, const Catalog& cat) {
  VMN_LET(c, open_cursor(sql));
  VMN_TRY(c->expect_word("CREATE"));
  if (c->is("UNIQUE")) c->advance();
  VMN_TRY(c->expect_word("INDEX"));
  if (c->is("IF")) {
    c->advance();
    VMN_TRY(c->expect_word("NOT"));
    VMN_TRY(c->expect_word("EXISTS"));
  }
  if (!c->is_name() || c->is("ON")) return op_error("CREATE INDEX: missing index name");
  c->advance();
  VMN_TRY(c->expect_word("ON"));
  std::string table = c->text();
  c->advance();
  VMN_TRY(c->expect_word("("));
  std::string column = c->text();
  bool column_is_name = c->is_name();
  c->advance();
  if (c->is_punct(',')) return op_error("CREATE INDEX: only single-column indexes are supported");
  VMN_TRY(c->expect_word(")"));
  if (!c->done() && !c->is("WHERE")) {
    return op_error("CREATE INDEX: unexpected " + c->word() + " after the column list");
  }
  const TableDef* t = cat.find_table(table);
  if (t == nullptr) return op_error("catalog: unknown table " + table + " in CREATE INDEX");
  if (!column_is_name || !has_column_ci(*t, column)) {
    return op_error("catalog: unknown column " + column + " in CREATE INDEX");
  }
  return {};
}

Status Catalog::add_index_in_place(std::string_view sql, DdlMode mode) {
  if (mode == DdlMode::Execute) VMN_TRY(catalog::check_create_index(sql, *this));
  VMN_LET(info, catalog::parse_create_index(sql));
  auto& list = indexes[info->table];
  for (const IndexDef& d : list) {
    if (ascii_iequals(d.name, info->index_name)) return {};
  }
  list.push_back({info->index_name, info->column, info->unique, info->partial});
  return {};
}

Status Catalog::drop_table(std::string_view sql, DdlMode mode) {
  Catalog next = *this;
  VMN_TRY(next.drop_table_in_place(sql, mode));
  *this = std::move(next);
  return {};
}

Status Catalog::add_index(std::string_view sql, DdlMode mode) {
  Catalog next = *this;
  VMN_TRY(next.add_index_in_place(sql, mode));
  *this = std::move(next);
  return {};
}

Status Catalog::apply_ddl(const Statement& st, DdlMode mode) {
  const DdlStmt* ddl = st.as<DdlStmt>();
  if (ddl == nullptr) return {};
  Catalog next = *this;
  Status r;
  if (ddl->kind == "create_table") {
    r = next.create_table(ddl->sql, mode);
  } else if (ddl->kind == "create_index") {
    r = next.add_index_in_place(ddl->sql, mode);
  } else if (ddl->kind == "drop_table") {
    r = next.drop_table_in_place(ddl->sql, mode);
  } else if (ddl->kind == "alter_add_column") {
    r = next.alter_add_column(ddl->sql, mode);
  } else if (ddl->kind == "alter_drop_column") {
    r = next.alter_drop_column(ddl->sql, mode);
  } else if (ddl->kind == "alter_rename_table") {
    r = next.alter_rename_table(ddl->sql, mode);
  } else {
    return {};
  }
  if (!r) return r;
  *this = std::move(next);
  return {};
}

}  // namespace vmn::engine
