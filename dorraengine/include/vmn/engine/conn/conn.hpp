// BackingConnection: one open connection of the SQL engine, and the handles
// and results around it.
//
// The connection owns its store file (closed when the connection is
// dropped), the catalog replayed from the meta table, the statement cache,
// its flags and six per-table caches: the four in-memory index records and
// two COUNT(*) memos, besides DELETE's memo of each tree's leaf chain.
// Every statement enters through `execute`.
//
// Thread-safety: a BackingConnection is not thread-safe; SharedConnection
// puts it behind one mutex and every operation runs with that mutex held.
// ExecResult is a plain value owned by whoever holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vmn/store/store.hpp"
#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/exec/last_row_key.hpp"
#include "vmn/engine/exec/leaf_chain.hpp"
#include "vmn/engine/exec/group_memo.hpp"
#include "vmn/engine/exec/sound_run.hpp"
#include "vmn/engine/index/index_records.hpp"
#include "vmn/engine/conn/registries.hpp"

namespace vmn::engine {

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// One row of a statement result; shares the result's column-name list.
struct ResultRow {
  std::vector<Value> values;
  ColumnNames columns;
};

// The result of one statement as a cursor holds it.
struct ExecResult {
  std::optional<int64_t> lastrowid;
  std::vector<ResultRow> rows;
  // For a connection that takes packed results (pack_results), the rows of
  // a scan in table order, in place of `rows`; `packed_at` is where the row
  // at `position` starts.
  std::optional<PackedRows> packed;
  PackedRows::Place packed_at;
  ColumnNames columns;
  size_t position = 0;
  int64_t rowcount = -1;

  size_t row_count() const { return packed ? packed->size() : rows.size(); }

  static ExecResult empty();
  static ExecResult from_rows(std::vector<std::string> columns,
                              std::vector<std::vector<Value>> rows);
  static ExecResult from_packed(std::vector<std::string> columns, PackedRows rows);
  static ExecResult query_only_row(bool flag);
  static ExecResult from_write(const WriteOutcome& outcome);
};

// Parsed statements by their exact text, before any binding.
struct StatementCache {
  static constexpr size_t kCapacity = 256;
  // Looked up by the text as given, without a copy of it per statement.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    // Shared so that a statement runs from the cached parse itself; a parse
    // is never changed once cached.
    std::shared_ptr<const Statement> statement;
    // The router has seen this text go past every test it makes on the text
    // alone (transaction commands, PRAGMA, VACUUM, the schema statements it
    // hands to their own handlers), so a writable connection may run the
    // parse again without making them: upper-casing and testing the text
    // cost as much as some whole statements.
    bool routed = false;
  };
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
  // Texts parsed through the cache so far (hits do not count); a statistic
  // for tests and diagnostics.
  uint64_t parses = 0;
};

// (write generation, count) of a COUNT(*) memo.
struct CountMemo {
  int64_t generation = 0;
  int64_t count = 0;
};

struct FilteredCountKey {
  std::string table;
  std::string sql;
  bool operator==(const FilteredCountKey&) const = default;
};
struct FilteredCountKeyHash {
  size_t operator()(const FilteredCountKey& k) const noexcept;
};

// One table's built indexes as a connection exports them for another
// connection of the same process (export_built_indexes). The column and id
// maps are shared with the exporter by reference count and never changed
// while shared; the ordered index is a copy of the exporter's.
struct BuiltIndexPair {
  std::string table;
  ColumnIndex columns;  // always built
  IdIndex ids;          // built or not; empty and unbuilt when the exporter had none
  // The exporter's committed write generation of the table.
  int64_t generation = 0;
  // Column, entries and built flag only; empty and unbuilt when the exporter
  // had none.
  OrderedIndex ordered;
  // The exporter's store: row keys name rows of that file only.
  std::string store_key;
  std::optional<StoreFileId> store_file;
  // The exporter's write epoch: the generation counts writes of that
  // history of the store only.
  std::string epoch;
};

// How a connection answers its statements; the defaults are the host's.
struct ConnectionOptions {
  // Every statement reads the table: the executor gets no in-memory index
  // records and the COUNT(*) memos are neither read nor written. The side
  // that tests hold the indexes' answers against.
  bool scans_only = false;
};

class BackingConnection {
 public:
  // Opens or creates the store file read-write (exclusive lock).
  static Result<BackingConnection> open(std::string_view path, const ConnectionOptions& options = {});
  // Opens an existing, non-empty store file for reading only; never creates it.
  static Result<BackingConnection> open_read_only(std::string_view path, const ConnectionOptions& options = {});
  // Builds the record around an opened store (taken over; closed on failure).
  static Result<BackingConnection> from_store(std::unique_ptr<Store> store, bool read_only,
                                              const ConnectionOptions& options = {});

  BackingConnection(BackingConnection&&) noexcept = default;
  BackingConnection& operator=(BackingConnection&&) noexcept = default;
  ~BackingConnection();

  // Runs one SQL statement. Parameters are taken over.
  Result<ExecResult> execute(std::string_view sql, std::vector<Value> params = {},
                             NamedParams named = std::nullopt);
  // A copy of the parsed statement for `sql`, through the statement cache.
  Result<Statement> prepare(std::string_view sql);
  // The cached parse itself (parsed and cached first when missing). With
  // `routed`, the text's entry is marked as having passed the router's text
  // tests (execute's own call, once they have run).
  Result<std::shared_ptr<const Statement>> prepare_shared(std::string_view sql, bool routed = false);

  // One statement once per parameter row: a bulk INSERT in one store
  // transaction when none is open, else row by row in one transaction.
  Result<ExecResult> executemany(std::string_view sql, std::vector<std::vector<Value>> rows);
  // End the caller's transaction. Without one, commit still runs the
  // post-commit upkeep and rollback still empties the per-table caches.
  Status commit();
  Status rollback();

  // Schema statements with their own handlers.
  Status create_table(std::string_view sql);
  // CREATE [UNIQUE] INDEX, DROP TABLE, ALTER TABLE.
  Status execute_ddl(std::string_view sql);
  // The eight PRAGMAs; `upper` is the ASCII upper-cased copy of `text`.
  Result<ExecResult> pragma(std::string_view text, std::string_view upper);
  // COMMIT of a transaction a failed statement left half done: rolled back
  // instead, with an error saying so.
  Status refuse_broken_commit();
  // After a schema statement failed inside the caller's transaction: rolls
  // that transaction back when the statement had changed pages since the
  // `writes_before` reading of the store's page-write counter.
  void abandon_caller_transaction(uint64_t writes_before);
  // Drops one table's entries from the six per-table caches (and every
  // leaf-chain memo).
  void drop_table_caches(const std::string& table);

  // Rebuilds catalog, root-page map and meta cache from the file; every
  // store rollback is followed by it. On failure the reload stays pending and
  // is retried before the next statement runs.
  Status reload_meta();

  // Per-table helpers: entries stay in their maps and may be changed in place.
  IdIndex& id_index(const std::string& table);
  UniqueKeyMap& unique_keys_for(const std::string& table);
  UniqueKeyMap* unique_keys_if_any(const std::string& table);
  // The entry's own column list wins over `columns` when the entry exists.
  ColumnIndex& column_index(const std::string& table, std::vector<std::string> columns);
  OrderedIndex* ordered_index_if_any(const std::string& table);
  // The table's ordered index, switched to `column` (emptied) when it served another.
  OrderedIndex& ordered_index_slot(const std::string& table, std::string column);
  std::optional<CountMemo> memoised_count(const std::string& table) const;
  std::optional<CountMemo> memoised_filtered_count(const std::string& table,
                                                   const std::string& sql) const;
  // Empties the six per-table caches and the leaf-chain memos together
  // (capacity kept).
  void clear_table_caches();

  // Read-model publication to the other connections of the process on the
  // same store file (registries.hpp). Only `publish_read_models` and
  // `ensure_built` report failures; the others drop them, since nothing
  // here may fail the statement or commit that runs them.
  //
  // Builds the table's column index (and id index when it has a column
  // "id") outside a transaction on a read-write connection; else nothing.
  Status ensure_built(const std::string& table);
  // Offers the table's built column index, its id index and the committed
  // row count as the read model of the table's current write generation.
  void publish_read_model(const std::string& table);
  // After a commit: publishes the tables that readers asked for, each at
  // most once per publication interval; throttled ones wait for a retry.
  void publish_after_commit();
  // Before a statement of a writer outside a transaction: publishes the
  // throttled tables that are due again.
  void retry_pending_publishes();
  // Every table with a column index, built where needed, unthrottled.
  // Refused on a read-only connection and inside a transaction.
  Status publish_read_models();
  // On a read-only connection: adopts the models published for exactly the
  // write generations this snapshot sees, and records the demand for them.
  void adopt_or_build();
  // At open, before anyone else sees the connection: takes over the
  // indexes persisted in the sidecar file for every table they still
  // describe exactly (a file of this store and of its present history, the
  // same index columns, write generation and committed row count). Never
  // fails; what is not adopted is built on first use.
  void adopt_sidecar();
  // Index snapshots between connections of one process: the built column
  // indexes with their id and ordered indexes, each stamped with the
  // table's write generation; nothing inside a transaction. No index
  // contents are copied but the ordered maps'.
  std::vector<BuiltIndexPair> export_built_indexes();
  // Takes over, table by table, the entries that describe exactly the rows
  // this connection reads (same store file and write epoch, same in-memory
  // index columns, same write generation) where it has not built the column
  // index itself.
  // Entries that do not fit are skipped; their tables build on first use.
  // What is taken is moved out of `pairs`; the caller frees the rest (after
  // letting go of the mutex).
  void adopt_built_indexes(std::vector<BuiltIndexPair>& pairs);
  // Builds the column index (and id index, where the table has a column
  // "id") of every table with in-memory index columns and writes them, with
  // each table's write generation and committed row count, to the sidecar
  // beside the store file (sidecar.hpp), replacing it whole. Refused inside
  // a transaction; a read-only connection writes nothing. Indexes built here
  // stay built whatever happens to the file.
  Status write_sidecar();
  // On a read-only connection: moves to the newest committed snapshot.
  // True when it moved; then the catalog is reloaded, the indexes of tables
  // whose write generation changed are dropped, and published models are
  // adopted. Refused on a read-write connection.
  Result<bool> refresh_read_view();

  // Fields. The store is always present while the record lives.
  std::unique_ptr<Store> store;
  Catalog catalog;
  std::unordered_map<std::string, IdIndex> id_indexes;
  std::unordered_map<std::string, UniqueKeyMap> unique_keys;
  std::unordered_map<std::string, ColumnIndex> col_indexes;
  std::unordered_map<std::string, OrderedIndex> ordered_indexes;
  // By root page: what DELETE's last full scan of the tree found.
  std::unordered_map<uint32_t, LeafChain> leaf_chains;
  // By root page: the sound leaves a column-index lookup may leave unread.
  std::unordered_map<uint32_t, SoundRun> sound_runs;
  // By root page: what GROUP BY found on the marked leaves of the tree.
  std::unordered_map<uint32_t, GroupMemo> group_memos;
  std::unordered_map<std::string, CountMemo> row_counts;
  std::unordered_map<FilteredCountKey, CountMemo, FilteredCountKeyHash> filtered_counts;
  StatementCache statement_cache;
  // Of the table the last single-row INSERT wrote.
  LastRowKey last_row_key;
  MetaCache meta_cache;
  RootPageMap table_roots;
  int64_t busy_timeout = 0;
  bool in_transaction = false;
  bool txn_stale = false;
  // A statement failed inside the caller's transaction after it had changed
  // pages: what it left half done must never be committed.
  bool txn_broken = false;
  bool query_only = false;
  bool read_only = false;
  // Results may hold their rows packed (ExecResult::packed); off for callers
  // that read ExecResult::rows alone.
  bool pack_results = false;
  // The store as the process-wide registries name it (conn::store_path_key
  // of the path it was opened with), and the file that path named at open:
  // models are adopted only from a publisher of the same file.
  std::string store_key;
  std::optional<StoreFileId> store_file;
  // Table renames made inside the open transaction, oldest first. Labels
  // handed out under a new name were taken from the old name's mark; a
  // rollback gives that mark back to the old name, or they would be handed
  // out again.
  std::vector<std::pair<std::string, std::string>> txn_renames;
  // Set when a rollback could not reload the catalog from the file; the
  // reload is retried before anything else runs.
  bool meta_reload_pending = false;
  bool scans_only() const { return options_.scans_only; }

 private:
  BackingConnection() = default;
  ConnectionOptions options_;
  std::optional<Result<ExecResult>> transaction_command(const std::string& upper);
  Result<ExecResult> run_write(const Statement& st, std::vector<Value> params, NamedParams named);
  // A parsed statement that got past the router's text tests.
  Result<ExecResult> run_parsed(const Statement& st, std::string_view text, std::vector<Value> params,
                                NamedParams named);
  Result<ExecResult> run_select(const SelectStmt& stmt, std::string_view text,
                                std::vector<Value> params, NamedParams named);
};

// One BackingConnection behind one mutex, with shared ownership; the last
// holder to let go closes the store. Copies share the connection.
class SharedConnection {
 public:
  explicit SharedConnection(BackingConnection conn)
      : state_(std::make_shared<State>(std::move(conn))) {}

  // Holds the mutex for as long as it lives.
  class Locked {
   public:
    BackingConnection& operator*() const { return *conn_; }
    BackingConnection* operator->() const { return conn_; }

   private:
    friend class SharedConnection;
    Locked(std::mutex& mu, BackingConnection& conn) : lock_(mu), conn_(&conn) {}
    Locked(std::unique_lock<std::mutex> held, BackingConnection& conn)
        : lock_(std::move(held)), conn_(&conn) {}
    std::unique_lock<std::mutex> lock_;
    BackingConnection* conn_;
  };

  Locked lock() const { return Locked(state_->mu, state_->conn); }
  // One attempt at the mutex, never waiting: none while any thread holds it.
  std::optional<Locked> try_lock() const {
    std::unique_lock<std::mutex> hold(state_->mu, std::try_to_lock);
    if (!hold.owns_lock()) return std::nullopt;
    return Locked(std::move(hold), state_->conn);
  }

  // Runs f(BackingConnection&) with the mutex held.
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard<std::mutex> hold(state_->mu);
    return std::forward<F>(f)(state_->conn);
  }

  long use_count() const { return state_.use_count(); }

 private:
  struct State {
    explicit State(BackingConnection c) : conn(std::move(c)) {}
    std::mutex mu;
    BackingConnection conn;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

namespace conn {

// The columns of `table` that get an in-memory column index: those named by
// a declared index that is not partial, and "embedding_pending" whatever its
// indexes; in bytewise name order.
std::vector<std::string> memory_index_columns(const Catalog& catalog, std::string_view table);
// Whether memory_index_columns is non-empty, without building it.
bool has_memory_index_columns(const Catalog& catalog, std::string_view table);

// Whether two column lists hold the same names (bytewise, duplicates
// counted), in any order.
bool same_column_set(std::vector<std::string> a, std::vector<std::string> b);

// The candidate column when the table has a non-partial index on exactly it.
std::optional<std::string> ordered_index_column(const BackingConnection& conn,
                                                std::string_view table,
                                                const std::optional<std::string>& candidate);

// The tables of `conn.table_roots` with in-memory index columns, in bytewise
// name order; the second restricted to those a reader asked for recently.
std::vector<std::string> index_tables(const BackingConnection& conn);
std::vector<std::string> demanded_index_tables(const BackingConnection& conn);

// The text test behind the read-only refusals; callers pass upper-cased text.
bool is_write_statement(std::string_view upper);

// PRAGMA helpers: the value after the first "=" (trimmed, trailing ';'
// removed), the name inside the parentheses (quotes and brackets removed),
// a signed decimal value, and the page budget of a negative cache_size.
std::string pragma_value(std::string_view text);
std::string pragma_table_arg(std::string_view text);
std::optional<int64_t> pragma_int(std::string_view v);
bool pragma_truth(std::string_view upper_value);
uint64_t cache_pages_for(int64_t n);

// What the raw adapter does with a statement before the connection sees it:
// its own `PRAGMA query_only`, and the refusal of writes while that flag is
// set. A statement passed on still meets the connection's own guard, which
// also refuses writes that the text test misses.
struct PrecheckOutcome {
  enum class Kind { PassOn, QueryOnlySet, QueryOnlyRead, ReadOnlyWrite };
  Kind kind;
  std::string text;  // PassOn: the trimmed statement, case as written
};
PrecheckOutcome raw_precheck(bool& query_only, std::string_view sql);

// The read-only refusal, shared by every guard.
inline constexpr std::string_view kReadonlyMessage = "attempt to write a readonly database";

}  // namespace conn
}  // namespace vmn::engine
