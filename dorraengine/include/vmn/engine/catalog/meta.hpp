// Meta table: the catalog made durable as rows of the B-tree rooted at page 3.
//
// Rows are records of three values whose first names the kind:
//   ["ddl",    Int seq,     Text statement]  replayed at open in seq order
//   ["root",   Text table,  Int root page]   a table's B-tree under that name
//   ["hwm",    Text table,  Int mark]        largest vec_label handed out/set
//   ["colgen", Text table,  Int generation]  counter of the table's writes
//   ["store_id", Text id,   Int 0]           the store's identity
//   ["epoch",  Text epoch,  Int 0]           the store's write epoch
// A new row takes the largest key plus 1 (1 in an empty tree). "ddl" and
// "root" rows are only appended (and removed by `vacuum`); "hwm" and "colgen"
// rows are rewritten in place once the cache knows their key. Rows of a kind
// a reader does not know are passed over.
//
// The identity is 32 lowercase hexadecimal digits of 128 random bits, given
// once per store file (its first read-write open) and kept by every copy of
// the file; the column-index sidecar names it, so that a store adopts only
// a sidecar written for itself (see sidecar.hpp). A store made before
// identities were given has none until it is next opened read-write.
//
// The write epoch names the store's history rather than the file it began
// as: every copy of a file keeps the identity, and two copies that each
// took the same number of writes have the same write generations while
// their rows differ. It is 128 fresh random bits in the same form, written
// at the first read-write open of a store that has none, and written anew
// inside the first transaction of every read-write open that raises a
// write generation (or moves one, as DROP TABLE and RENAME do): every write
// that changes what an in-memory index holds raises one. So a history
// stays under one epoch only while one open writes it, and within it a
// table's generation names one state of its indexed rows. Whatever carries
// index contents beyond the connection (the sidecar, published read
// models, index snapshots, the row-count memo) carries the epoch and is
// taken only under the same one. The one row is rewritten in place; should
// there be several, the last in key order counts.
//
// Every store failure here becomes the Operational error "meta-table storage
// error: " + the storage error's text. An operation that began its own write
// transaction rolls it back when a later step fails.
//
// Thread-safety: none of its own; everything runs under the connection's
// mutex, and the cache and the root-page map belong to one connection.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vmn/store/store.hpp"
#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/engine/parse/lexer.hpp"

namespace vmn::engine {

using vmn::store::Store;

inline constexpr uint32_t kMetaRoot = 3;

// The per-connection cache of the "hwm" and "colgen" rows. A name with a
// colgen value but no colgen key has generation 0 and no row yet.
struct MetaCache {
  NameMap<int64_t> hwm_value;
  NameMap<int64_t> hwm_key;
  NameMap<int64_t> colgen_value;
  NameMap<int64_t> colgen_key;
  std::string store_id;  // the first "store_id" row's; empty while there is none
  std::string epoch;     // the last "epoch" row's; empty while there is none
  int64_t epoch_key = 0;  // that row's key; 0 while there is none
  // This open wrote `epoch` (in the open transaction, or committed): its
  // later writes keep it. A cache made afresh (at open, after a rollback)
  // starts without, so the next write takes a new one.
  bool epoch_renewed = false;

  bool operator==(const MetaCache&) const = default;
};

// The connection's map from table name to root page.
using RootPageMap = NameMap<uint32_t>;

using MetaRow = std::vector<Value>;

namespace meta {

EngineError storage_error(const vmn::store::StorageError& err);

// Makes sure page 3 holds the meta tree: a B-tree page is used as it is, an
// all-zero page (a new file) becomes an empty leaf, and anything else is
// reported as corruption rather than overwritten.
Result<MetaCache> ensure_meta_tree(Store& store);

// Fills an empty catalog, cache and root-page map by replaying the rows.
Status load_catalog(MetaCache& cache, Store& store, Catalog& catalog, RootPageMap& roots);

// Applies DDL texts, already in sequence order, as the load at open does:
// exact repeats are skipped unless some text drops or renames something, and
// a refusal for a duplicate column name is passed over; any other error stops
// the replay (the catalog is then partly filled).
Status replay_ddl(const std::vector<std::string>& texts, Catalog& catalog);

// Rebuilds catalog, root-page map and cache from the committed rows; the
// connection calls it after any rollback, so nothing of the rolled-back
// writes survives (a freed root page still mapped would let two trees share
// it). Label marks keep the larger of cached and stored value, so a label
// handed out once is never handed out again. On failure nothing changes.
Status reload(MetaCache& cache, Store& store, Catalog& catalog, RootPageMap& roots);

// CREATE TABLE: checks the statement against a copy of the catalog, then
// writes the "ddl" and "root" rows and the new tree, then installs the copy.
Result<uint32_t> create_table(Store& store, Catalog& catalog, RootPageMap& roots,
                              std::string_view sql, bool in_transaction);

// ALTER TABLE ... DROP COLUMN: records are positional, so the table's rows are
// rewritten without the field, inside one transaction with the "ddl" row and
// a bump of the table's write generation; then the catalog copy (which has
// also lost the column's indexes) is installed. On failure the catalog and
// the cache are unchanged; inside the caller's transaction the rows may be
// partly rewritten, so the caller rolls that transaction back.
Status drop_column(MetaCache& cache, Store& store, Catalog& catalog, const RootPageMap& roots,
                   std::string_view sql, bool in_transaction);

Status append_ddl(Store& store, std::string_view sql, bool in_transaction);
Status write_root(Store& store, const std::string& name, uint32_t root, bool in_transaction);
// Deletes exact repeats of "ddl" rows while the history holds no DROP or
// RENAME; returns the number deleted.
Result<uint64_t> vacuum(Store& store);
// A table row's record; failures read "row decode: " + the storage text.
Result<std::vector<Value>> decode_row(std::span<const uint8_t> bytes);

// Supporting operations.
Result<int64_t> next_row_key(Store& store);
Result<std::vector<MetaRow>> read_rows(Store& store);
Result<int64_t> append_row(Store& store, MetaRow row, bool in_transaction);
int64_t next_ddl_seq(const std::vector<MetaRow>& rows);
bool is_ddl_row(const MetaRow& row);
bool is_drop_or_rename_ddl(std::string_view sql);
std::string token_upper(const Token& t);

// 32 lowercase hexadecimal digits of 128 random bits: a store identity or
// a write epoch.
Result<std::string> random_name();
// Gives the store its identity and a write epoch where it has none: writes
// the missing "store_id" and "epoch" rows, fresh, in one transaction of its
// own, then records them in the cache.
Status write_identity(MetaCache& cache, Store& store);
// Inside the open write transaction, unless this open already did: writes
// a fresh write epoch. bump_colgen and carry_marks call it first.
Status renew_epoch(MetaCache& cache, Store& store);

// Label high-water marks and write generations.
Result<int64_t> write_hwm(MetaCache& cache, Store& store, const std::string& table,
                          bool own_transaction);
Status set_vec_label_hwm(MetaCache& cache, Store& store, const std::string& table, int64_t value);
Result<int64_t> colgen(MetaCache& cache, Store& store, const std::string& table);
Result<int64_t> bump_colgen(MetaCache& cache, Store& store, const std::string& table);
Status find_colgen_row(MetaCache& cache, Store& store, const std::string& table);
// Inside the caller's write transaction: the label mark of `to` becomes the
// larger of both names' marks, and both names get a write generation above
// either's, for a table that changes its name (or loses it) to `to`.
Status carry_marks(MetaCache& cache, Store& store, const std::string& from, const std::string& to);

}  // namespace meta
}  // namespace vmn::engine
