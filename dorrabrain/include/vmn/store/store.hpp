// Store: the facade over one open store file. Owns the Pager, forwards
// transactions and checkpoints, creates trees, hands out Tree handles, and
// keeps a per-tree row-count cache that follows inserts, deletes and
// rollbacks. Tree: a handle on one B-tree, named by its fixed root page.
//
// Thread-safety: callers serialise all use of one Store (the Python class
// holds its mutex, the engine its connection mutex). Inside, the row-count
// cache and the rollback snapshot have their own locks, never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/error.hpp"
#include "vmn/store/pager.hpp"

namespace vmn::store {

class Store;

class Tree {
 public:
  Tree(Store& store, std::uint32_t root) : store_(&store), root_(root) {}
  std::uint32_t root() const { return root_; }

  // Insert or replace; commits by itself when no transaction is open.
  // `vouched`: as BTreeCursor::insert's.
  // With `right_edge_reads`, BTreeCursor::right_edge_reads of the insert
  // there (0 when it fails).
  StorageStatus insert(std::int64_t key, std::span<const std::uint8_t> value, bool vouched = false,
                       std::size_t* right_edge_reads = nullptr);
  StorageResult<std::optional<Bytes>> get(std::int64_t key);
  StorageResult<bool> get_in_place(std::int64_t key, const BTreeCursor::ValueVisitor& visit);
  // The same, leaving in `trail` where a present key lies, with the pager's
  // write mark (no trail outside a transaction, or for a key not found).
  StorageResult<bool> get_in_place(std::int64_t key, const BTreeCursor::ValueVisitor& visit, RowTrail& trail);
  // insert of the key `trail` names, landing where the lookup that left it
  // found the key when the trail is of this tree and the pager is unchanged
  // since its mark; otherwise insert as it is. Same pages, bytes, reads
  // counted and errors as insert.
  StorageStatus insert_along(const RowTrail& trail, std::int64_t key, std::span<const std::uint8_t> value,
                             bool vouched = false);
  StorageResult<std::vector<Entry>> get_many(const std::vector<std::int64_t>& keys);
  StorageStatus get_many_each(const std::vector<std::int64_t>& keys, const BTreeCursor::EntryVisitor& visit,
                              BTreeCursor::EarlyEnd* end = nullptr);
  // An absent key is not an error; commits by itself when no transaction is open.
  StorageStatus remove(std::int64_t key);
  StorageResult<std::optional<std::int64_t>> max_key();
  StorageResult<std::vector<Entry>> full_scan();
  StorageResult<std::vector<Entry>> range_scan(std::int64_t lo, std::int64_t hi);
  StorageStatus full_scan_each(const BTreeCursor::Visitor& visit);
  StorageStatus full_scan_leaves(const BTreeCursor::LeafVisitor& visit);
  StorageStatus full_scan_leaves(const BTreeCursor::LeafVisitor& visit, const BTreeCursor::LeafPass& pass);
  StorageStatus range_scan_each(std::int64_t lo, std::int64_t hi, const BTreeCursor::Visitor& visit);
  StorageResult<std::uint64_t> row_count();

 private:
  Store* store_;  // not owned; the Store outlives its handles
  std::uint32_t root_;
};

class Store {
 public:
  explicit Store(std::unique_ptr<Pager> pager) : pager_(std::move(pager)) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  static StorageResult<std::unique_ptr<Store>> open(const std::string& path, const StoreOptions& options = {});

  Pager& pager() { return *pager_; }
  Tree tree(std::uint32_t root) { return Tree(*this, root); }

  StorageResult<std::uint32_t> create_tree();
  StorageStatus begin_write();
  StorageStatus commit();
  StorageStatus rollback();
  // Commits pending page writes when no transaction is open.
  StorageStatus autocommit();
  StorageStatus checkpoint() { return pager_->checkpoint(); }
  StorageStatus enable_wal_mode() { return pager_->enable_wal_mode(); }
  void set_cache_pages(std::optional<std::uint64_t> pages) { pager_->set_cache_budget(pages); }
  StorageStatus close() { return pager_->close(); }
  bool is_closed() const { return pager_->is_closed(); }
  // A store over a read-only pager (no lock; fenced snapshot).
  static StorageResult<std::unique_ptr<Store>> open_read_only(const std::string& path,
                                                              const StoreOptions& options = {});
  StorageStatus check_snapshot_fence() { return pager_->check_snapshot_fence(); }
  // Takes a new snapshot; clears the row-count cache when it moved.
  StorageResult<bool> refresh_ro_snapshot();

  StorageResult<std::uint32_t> db_size() { return pager_->header_u32(HDR_PAGE_COUNT); }
  StorageResult<std::uint32_t> free_page_count() { return pager_->header_u32(HDR_FREE_COUNT); }
  StorageResult<std::vector<std::string>> check_integrity(std::uint32_t root);
  StorageResult<std::uint64_t> tree_row_count(const Tree& tree);
  // The same; when the count is not cached and so is read along the leaf
  // chain, `keys` is given the keys of every leaf it read, in chain order.
  // It is left unset otherwise, and where a page of the chain is no leaf
  // whose keys read.
  StorageResult<std::uint64_t> tree_row_count(const Tree& tree, std::optional<std::vector<std::int64_t>>& keys);

  std::uint64_t full_scan_count() const { return pager_->full_scan_count(); }
  std::uint64_t page_writes() const { return pager_->page_writes(); }
  void reset_full_scan_count() { pager_->reset_full_scan_count(); }
  std::uint64_t cells_visited_count() const { return pager_->cells_visited(); }
  void reset_cells_visited_count() { pager_->reset_cells_visited(); }

  void adjust_row_count(std::uint32_t root, std::int64_t delta);

 private:
  friend class Tree;
  // Runs `change` inside the open transaction, or inside one of its own
  // that is begun before any page is touched and committed after (rolled
  // back on failure), so a single change is atomic and durable.
  template <class F>
  auto single_change(F&& change) -> decltype(change());
  StorageResult<std::uint64_t> count_rows(const Tree& tree, std::optional<std::vector<std::int64_t>>* keys);

  std::unique_ptr<Pager> pager_;
  std::mutex counts_mu_;
  std::unordered_map<std::uint32_t, std::uint64_t> counts_;  // guarded by counts_mu_
  std::mutex snapshot_mu_;
  std::optional<std::unordered_map<std::uint32_t, std::uint64_t>> snapshot_;  // guarded by snapshot_mu_
};

}  // namespace vmn::store
