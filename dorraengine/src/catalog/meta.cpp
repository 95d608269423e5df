// Meta table rows, the catalog replay at open, and the DDL operations that
// write rows. Row layout: see include/vmn/engine/catalog/meta.hpp.
#include "vmn/engine/catalog/meta.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "vmn/store/btree/page.hpp"
#include "vmn/store/codec.hpp"
#include "vmn/engine/parse/parser.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine::meta {

using vmn::store::StorageError;
namespace codec = vmn::store::codec;

namespace {

std::unexpected<EngineError> fail_storage(const StorageError& e) {
  return std::unexpected(storage_error(e));
}

// Runs `body` inside the caller's open transaction, or inside one of its own
// that is rolled back when `body` or the commit fails.
template <class F>
auto in_transaction_of(Store& store, bool in_transaction, F&& body) -> decltype(body()) {
  if (!in_transaction) {
    if (auto b = store.begin_write(); !b) return fail_storage(b.error());
  }
  auto r = body();
  // Inside the caller's transaction the result goes back as is, with no commit or rollback, so the
  // caller decides the outcome.
  if (in_transaction) return r;
  if (!r) {
    (void)store.rollback();
    return r;
  }
  // A failed commit is rolled back and reported even though the body succeeded.
  if (auto c = store.commit(); !c) {
    (void)store.rollback();
    return fail_storage(c.error());
  }
  return r;
}

// The meta-tree key travels with the values so that load_catalog can record where hwm, colgen and
// epoch rows live, and vacuum can remove rows by key.
struct KeyedRow {
  int64_t key;
  MetaRow values;
};

Result<std::vector<KeyedRow>> read_keyed_rows(Store& store) {
  auto entries = store.tree(kMetaRoot).full_scan();
  if (!entries) return fail_storage(entries.error());
  std::vector<KeyedRow> rows;
  rows.reserve(entries->size());
  for (const auto& e : *entries) {
    auto rec = codec::decode_record(e.value, 0);
    if (!rec) return fail_storage(rec.error());
    rows.push_back({e.key, std::move(rec->values)});
  }
  return rows;
}

bool text_is(const Value& v, std::string_view s) { return v.is_text() && v.as_text() == s; }

}  // namespace

Result<std::string> random_name() {
  // 128 bits from the kernel's generator: two stores (or two histories)
  // never share one.
  uint8_t bits[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from where it stopped.
  // EINTR retries, while any other failure or a zero count ends with an error.
  while (got < sizeof bits) {
    const ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return op_error("meta-table storage error: no random bits for the store's identity");
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bits);
  // Each byte becomes two lower-case hex digits, high nibble first: 0xA7 gives a7, so the name is
  // always 32 characters.
  for (uint8_t b : bits) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {

// The table name of a CREATE TABLE text, and whether IF NOT EXISTS was given.
Result<std::pair<std::string, bool>> create_table_name(std::string_view sql) {
  VMN_LET(toks, lexer::tokenize(sql));
  const auto& t = *toks;
  auto fail = [&] { return op_error("cannot extract table name from DDL: " + std::string(sql)); };
  // Tokens are checked by position: CREATE TABLE at 0 and 1, an optional IF NOT EXISTS at 2 to 4,
  // then the name at 5 or 2. For example, CREATE TABLE IF NOT EXISTS t (a) gives (t, true).
  if (t.size() < 2 || token_upper(t[0]) != "CREATE" || token_upper(t[1]) != "TABLE") return fail();
  bool if_not_exists = t.size() > 4 && token_upper(t[2]) == "IF" && token_upper(t[3]) == "NOT" &&
                       token_upper(t[4]) == "EXISTS";
  size_t at = if_not_exists ? 5 : 2;
  // The name token must be a keyword or an identifier. Anything else, or a text that ends before
  // the name, is refused.
  if (at >= t.size() || (t[at].kind != TokenKind::Keyword && t[at].kind != TokenKind::Ident)) {
    return fail();
  }
  return std::pair{t[at].text, if_not_exists};
}

}  // namespace

EngineError storage_error(const StorageError& err) {
  std::string text = "meta-table storage error: " + err.to_string();
  // A moved read-only snapshot keeps its class, with the same text: the
  // caller's remedy is a refresh, whichever table met the fence.
  if (err.kind() == StorageError::Kind::SnapshotFence) return EngineError::snapshot_fence(std::move(text));
  return EngineError::operational(std::move(text));
}

std::string token_upper(const Token& t) {
  if (t.kind != TokenKind::Keyword && t.kind != TokenKind::Ident) return "";
  return ascii_upper(t.text);
}

bool is_ddl_row(const MetaRow& row) { return !row.empty() && text_is(row[0], "ddl"); }

Result<int64_t> next_row_key(Store& store) {
  auto k = store.tree(kMetaRoot).max_key();
  if (!k) return fail_storage(k.error());
  // An empty tree starts at key 1. Otherwise the next key is one past the largest, and INT64_MAX
  // is refused so the addition cannot overflow.
  if (!*k) return int64_t{1};
  if (**k == INT64_MAX) return op_error("meta-table storage error: row keys exhausted");
  return **k + 1;
}

Result<std::vector<MetaRow>> read_rows(Store& store) {
  VMN_LET(rows, read_keyed_rows(store));
  std::vector<MetaRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(std::move(r.values));
  return out;
}

Result<int64_t> append_row(Store& store, MetaRow row, bool in_transaction) {
  VMN_LET(key, next_row_key(store));
  vmn::store::Bytes rec = codec::encode_record(row);
  return in_transaction_of(store, in_transaction, [&]() -> Result<int64_t> {
    if (auto r = store.tree(kMetaRoot).insert(*key, rec); !r) return fail_storage(r.error());
    return *key;
  });
}

int64_t next_ddl_seq(const std::vector<MetaRow>& rows) {
  std::optional<int64_t> best;
  for (const MetaRow& r : rows) {
    if (is_ddl_row(r) && r.size() >= 2 && r[1].is_int()) {
      // Takes the highest integer sequence among ddl rows and adds one, ignoring rows without an
      // integer sequence. Sequences 0, 1 and 4 give 5, and no ddl rows give 0.
      best = std::max(best.value_or(INT64_MIN), r[1].as_int());
    }
  }
  return best ? *best + 1 : 0;
}

bool is_drop_or_rename_ddl(std::string_view sql) {
  // Normalise: upper-case ASCII, runs of white space to one space, trimmed.
  std::string norm;
  bool pending_space = false;
  for (size_t i = 0; i < sql.size();) {
    auto c = static_cast<unsigned char>(sql[i]);
    // Byte length comes from the lead byte: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3, and
    // anything else is 4. substr stops at the end of the text.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    std::string_view ch = sql.substr(i, len);
    i += len;
    bool ws = ch == " " || ch == "\t" || ch == "\n" || ch == "\v" || ch == "\f" || ch == "\r" ||
              ch == "\xC2\x85" || ch == "\xC2\xA0" || ch == "\xE1\x9A\x80" || ch == "\xE2\x80\xA8" ||
              ch == "\xE2\x80\xA9" || ch == "\xE2\x80\xAF" || ch == "\xE2\x81\x9F" ||
              ch == "\xE3\x80\x80" ||
              (ch.size() == 3 && ch[0] == '\xE2' && ch[1] == '\x80' &&
               static_cast<unsigned char>(ch[2]) >= 0x80 && static_cast<unsigned char>(ch[2]) <= 0x8A);
    if (ws) {
      // A space is queued only after some text and is written only before the next character, so
      // leading and trailing white space both vanish.
      pending_space = !norm.empty();
      continue;
    }
    if (pending_space) norm += ' ';
    pending_space = false;
    norm += ascii_upper(ch);
  }
  // Any statement starting with DROP counts, while an ALTER TABLE counts only with DROP or RENAME
  // as a separate word. For example, " alter   table t drop column c" normalises to ALTER TABLE T
  // DROP COLUMN C and gives true.
  if (norm.size() >= 5 && norm.starts_with("DROP ")) return true;
  if (norm.size() >= 11 && norm.starts_with("ALTER TABLE")) {
    return norm.find(" DROP ") != std::string::npos || norm.find(" RENAME ") != std::string::npos;
  }
  return false;
}

Result<MetaCache> ensure_meta_tree(Store& store) {
  auto image = store.pager().read_page(kMetaRoot);
  if (!image) return fail_storage(image.error());
  auto bytes = vmn::store::bytes_of(*image);
  // A page that already carries a page type is taken as the existing meta tree, and nothing is
  // written.
  if (vmn::store::page::page_type(bytes)) return MetaCache{};
  // Only a page never written (a new file) becomes the meta tree; anything
  // else on page 3 is damage that overwriting would hide for good.
  // (The checksum trailer of a fresh page is not zero; its content is.)
  auto content = bytes.first(vmn::store::USABLE_SIZE);
  bool zero = std::all_of(content.begin(), content.end(), [](uint8_t b) { return b == 0; });
  if (!zero) {
    return fail_storage(StorageError::integrity("page 3 is neither the meta tree nor empty"));
  }
  VMN_TRY(in_transaction_of(store, false, [&]() -> Status {
    if (auto r = vmn::store::page::init_empty_leaf(store.pager(), kMetaRoot); !r) {
      return fail_storage(r.error());
    }
    return {};
  }));
  return MetaCache{};
}

Status load_catalog(MetaCache& cache, Store& store, Catalog& catalog, RootPageMap& roots) {
  VMN_LET(rows, read_keyed_rows(store));
  struct Ddl {
    int64_t seq;
    std::string text;
  };
  std::vector<Ddl> ddls;
  std::vector<std::pair<std::string, uint32_t>> root_rows;
  for (const KeyedRow& kr : *rows) {
    const MetaRow& r = kr.values;
    // Rows shorter than three values or without a text kind are skipped. Among the kinds read, a
    // later hwm, colgen or epoch row in scan order overwrites an earlier one, while only the first
    // store_id row is kept.
    if (r.size() < 3 || !r[0].is_text()) continue;
    const std::string& kind = r[0].as_text();
    bool named_int = r[1].is_text() && r[2].is_int();
    if (kind == "hwm" && named_int) {
      cache.hwm_value[r[1].as_text()] = r[2].as_int();
      cache.hwm_key[r[1].as_text()] = kr.key;
    } else if (kind == "colgen" && named_int) {
      cache.colgen_value[r[1].as_text()] = r[2].as_int();
      cache.colgen_key[r[1].as_text()] = kr.key;
    } else if (kind == "root" && named_int) {
      root_rows.emplace_back(r[1].as_text(), static_cast<uint32_t>(r[2].as_int()));
    } else if (kind == "ddl" && r[2].is_text()) {
      // A ddl row whose sequence is not an integer sorts as sequence 0.
      ddls.push_back({r[1].is_int() ? r[1].as_int() : 0, r[2].as_text()});
    } else if (kind == "store_id" && r[1].is_text() && cache.store_id.empty()) {
      cache.store_id = r[1].as_text();
    } else if (kind == "epoch" && r[1].is_text()) {
      cache.epoch = r[1].as_text();
      cache.epoch_key = kr.key;
    }
  }
  // The stable sort keeps scan order among rows with the same sequence, so the replay order is
  // fixed.
  std::stable_sort(ddls.begin(), ddls.end(), [](const Ddl& a, const Ddl& b) { return a.seq < b.seq; });
  std::vector<std::string> texts;
  texts.reserve(ddls.size());
  for (Ddl& d : ddls) texts.push_back(std::move(d.text));
  VMN_TRY(replay_ddl(texts, catalog));
  for (const auto& [name, page] : root_rows) {
    roots[name] = page;
    catalog.set_root_page(name, page);
    // Every table with a root row gets a colgen value, which is 0 when no colgen row was read.
    cache.colgen_value.try_emplace(name, 0);
  }
  // Root entries for names the replayed catalog does not know, such as dropped or renamed tables,
  // are removed. column_names fails for exactly those names.
  std::erase_if(roots, [&](const auto& kv) { return !catalog.column_names(kv.first); });
  return {};
}

Status replay_ddl(const std::vector<std::string>& texts, Catalog& catalog) {
  bool destructive = std::any_of(texts.begin(), texts.end(),
                                 [](const std::string& t) { return is_drop_or_rename_ddl(t); });
  std::vector<std::string_view> seen;
  for (const std::string& text : texts) {
    if (!destructive) {
      // Identical texts replay once only when the history holds no DROP or RENAME. Otherwise every
      // text replays, since CREATE TABLE t, DROP TABLE t, CREATE TABLE t must end with t present.
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
    }
    VMN_LET(st, parser::parse(text));
    if (auto r = catalog.apply_ddl(*st, DdlMode::Replay); !r) {
      // Duplicate-column errors, recognised by their message prefix, are passed over so that a
      // repeated ADD COLUMN does not stop the open. Any other error ends the replay.
      if (!r.error().to_string().starts_with("duplicate column name")) return r;
    }
  }
  return {};
}

Status reload(MetaCache& cache, Store& store, Catalog& catalog, RootPageMap& roots) {
  MetaCache fresh_cache;
  Catalog fresh_catalog;
  RootPageMap fresh_roots;
  // Everything loads into fresh objects, so a failed load leaves the caller's cache, catalog and
  // roots as they were.
  VMN_TRY(load_catalog(fresh_cache, store, fresh_catalog, fresh_roots));
  for (const auto& [table, mark] : cache.hwm_value) {
    auto [it, inserted] = fresh_cache.hwm_value.try_emplace(table, mark);
    // In-memory high-water marks never move back: a cached 10 against a stored 7 keeps 10, and
    // marks held only in memory survive.
    if (!inserted) it->second = std::max(it->second, mark);
  }
  cache = std::move(fresh_cache);
  catalog = std::move(fresh_catalog);
  roots = std::move(fresh_roots);
  return {};
}

Result<uint32_t> create_table(Store& store, Catalog& catalog, RootPageMap& roots,
                              std::string_view sql, bool in_transaction) {
  VMN_LET(named, create_table_name(sql));
  const auto& [name, if_not_exists] = *named;
  // The catalog decides whether the name is taken: a root-page entry left
  // behind by DROP TABLE names no table.
  if (catalog.find_table(name) != nullptr) {
    if (if_not_exists) {
      // With IF NOT EXISTS the existing root page is returned, looked up first in roots and then
      // in the catalog. With neither, it is still an error.
      if (auto it = roots.find(name); it != roots.end()) return it->second;
      if (auto it = catalog.root_pages.find(name); it != catalog.root_pages.end()) {
        return static_cast<uint32_t>(it->second);
      }
    }
    return op_error("table " + name + " already exists");
  }
  // Check first: a stored text that the catalog refuses would make every
  // later open of the store fail.
  VMN_LET(st, parser::parse(sql));
  Catalog next = catalog;
  // The statement is applied to a copy, so a refusal leaves catalog untouched.
  VMN_TRY(next.apply_ddl(*st, DdlMode::Execute));
  VMN_LET(rows, read_rows(store));
  int64_t seq = next_ddl_seq(*rows);
  // Tree creation, the ddl row and the root row share one transaction. The appends pass true so
  // they join it instead of opening their own.
  VMN_LET(root, in_transaction_of(store, in_transaction, [&]() -> Result<uint32_t> {
    auto root = store.create_tree();
    if (!root) return fail_storage(root.error());
    VMN_TRY(append_row(store, {Value::text("ddl"), Value::integer(seq), Value::text(std::string(sql))}, true));
    VMN_TRY(append_row(store, {Value::text("root"), Value::text(name), Value::integer(*root)}, true));
    return *root;
  }));
  // The catalog and roots change only after the transaction succeeded.
  next.set_root_page(name, *root);
  catalog = std::move(next);
  roots[name] = *root;
  return *root;
}

Status write_identity(MetaCache& cache, Store& store) {
  // Nothing is written when both identity values are known. Otherwise only the missing ones are
  // generated.
  if (!cache.store_id.empty() && !cache.epoch.empty()) return {};
  std::string id = cache.store_id, epoch = cache.epoch;
  if (id.empty()) {
    VMN_LET(fresh, random_name());
    id = std::move(*fresh);
  }
  if (epoch.empty()) {
    VMN_LET(fresh, random_name());
    epoch = std::move(*fresh);
  }
  VMN_LET(epoch_key, in_transaction_of(store, false, [&]() -> Result<int64_t> {
    if (cache.store_id.empty())
      VMN_TRY(append_row(store, {Value::text("store_id"), Value::text(id), Value::integer(0)}, true));
    // An epoch already present keeps its row key, while a new one takes the key of the row just
    // appended.
    if (!cache.epoch.empty()) return cache.epoch_key;
    return append_row(store, {Value::text("epoch"), Value::text(epoch), Value::integer(0)}, true);
  }));
  if (cache.epoch.empty()) cache.epoch_renewed = true;
  cache.store_id = std::move(id);
  cache.epoch = std::move(epoch);
  cache.epoch_key = *epoch_key;
  return {};
}

Status append_ddl(Store& store, std::string_view sql, bool in_transaction) {
  VMN_LET(rows, read_rows(store));
  int64_t seq = next_ddl_seq(*rows);
  VMN_TRY(append_row(store, {Value::text("ddl"), Value::integer(seq), Value::text(std::string(sql))},
                    in_transaction));
  return {};
}

Status write_root(Store& store, const std::string& name, uint32_t root, bool in_transaction) {
  VMN_TRY(append_row(store, {Value::text("root"), Value::text(name), Value::integer(root)},
                    in_transaction));
  return {};
}

Result<uint64_t> vacuum(Store& store) {
  VMN_LET(rows, read_keyed_rows(store));
  struct Kept {
    int64_t seq;
    int64_t key;
    const std::string* text;
  };
  std::vector<Kept> kept;
  for (const KeyedRow& kr : *rows) {
    const MetaRow& r = kr.values;
    if (r.size() >= 3 && text_is(r[0], "ddl") && r[1].is_int() && r[2].is_text()) {
      kept.push_back({r[1].as_int(), kr.key, &r[2].as_text()});
    }
  }
  for (const Kept& k : kept) {
    // Any DROP or RENAME anywhere disables vacuum, matching replay_ddl, where repeated texts then
    // replay every time.
    if (is_drop_or_rename_ddl(*k.text)) return uint64_t{0};
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.seq < b.seq; });
  std::vector<std::string_view> seen;
  std::vector<int64_t> doomed;
  for (const Kept& k : kept) {
    // After sorting by sequence, the first copy of each text is kept and later identical copies
    // are removed by key. Two CREATE TABLE t(a) rows at seq 0 and 1 remove the seq-1 row and
    // return 1.
    if (std::find(seen.begin(), seen.end(), *k.text) != seen.end()) {
      doomed.push_back(k.key);
    } else {
      seen.push_back(*k.text);
    }
  }
  if (doomed.empty()) return uint64_t{0};
  VMN_TRY(in_transaction_of(store, false, [&]() -> Status {
    for (int64_t key : doomed) {
      if (auto r = store.tree(kMetaRoot).remove(key); !r) return fail_storage(r.error());
    }
    return {};
  }));
  return static_cast<uint64_t>(doomed.size());
}

Result<std::vector<Value>> decode_row(std::span<const uint8_t> bytes) {
  auto rec = codec::decode_record(bytes, 0);
  if (!rec) return op_error("row decode: " + rec.error().to_string());
  return std::move(rec->values);
}

Status drop_column(MetaCache& cache, Store& store, Catalog& catalog, const RootPageMap& roots,
                   std::string_view sql, bool in_transaction) {
  VMN_LET(st, parser::parse(sql));
  const DdlStmt* ddl = st->as<DdlStmt>();
  if (ddl == nullptr || ddl->kind != "alter_drop_column") {
    return op_error("DDL: expected ALTER TABLE ... DROP COLUMN");
  }
  Catalog next = catalog;
  // Validation runs on a copy. Execute mode fails when the table or the exactly named column is
  // missing, so the field scan below always finds the column.
  VMN_TRY(next.apply_ddl(*st, DdlMode::Execute));
  VMN_LET(names, catalog::parse_drop_column(ddl->sql));
  const auto& [table, column] = *names;
  const TableDef* old_def = catalog.find_table(table);
  size_t field = 0;
  while (old_def->columns[field].name != column) ++field;
  auto root = roots.find(table);
  // Rows cannot be rewritten without the table's tree, so a table missing from roots is an error
  // before anything is written.
  if (root == roots.end()) return op_error("catalog: table " + table + " has no root page");

  // bump_colgen changes cache inside the transaction, so a copy is kept to restore it if the
  // transaction fails.
  MetaCache saved = cache;
  auto rewrite = [&]() -> Status {
    auto tree = store.tree(root->second);
    auto entries = tree.full_scan();
    if (!entries) return std::unexpected(EngineError::from_storage(StorageError(entries.error())));
    for (auto& e : *entries) {
      auto rec = codec::decode_record(e.value, 0);
      if (!rec) return std::unexpected(EngineError::from_storage(StorageError(rec.error())));
      if (rec->values.size() <= field) continue;  // written before the column existed
      rec->values.erase(rec->values.begin() + static_cast<std::ptrdiff_t>(field));
      // Each row loses the field and is written back under its own key.
      if (auto r = tree.insert(e.key, codec::encode_record(rec->values)); !r) {
        return std::unexpected(EngineError::from_storage(StorageError(r.error())));
      }
    }
    // The ddl row and the colgen bump join the same transaction as the row rewrites.
    VMN_TRY(append_ddl(store, sql, true));
    VMN_TRY(bump_colgen(cache, store, table));
    return {};
  };
  if (auto r = in_transaction_of(store, in_transaction, rewrite); !r) {
    cache = std::move(saved);
    return r;
  }
  // The catalog takes the new definition only once the rows and meta rows are stored.
  catalog = std::move(next);
  return {};
}

}  // namespace vmn::engine::meta
