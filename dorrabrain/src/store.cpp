// Store facade and tree handles.
#include "vmn/store/store.hpp"

#include <functional>
#include <new>

#include "vmn/store/btree/page.hpp"
#include "vmn/store/check.hpp"

namespace vmn::store {

Store::~Store() {
  // Memory given to page images goes back to the system once no image is
  // made in it; this store's cache held some.
  pager_.reset();
  // Resetting the pager first frees the cache's page images, so the trim that follows can return
  // their memory too.
  trim_page_memory();
}

// Any pager error passes straight through and no Store is built; on success the Store takes sole
// ownership of the pager.
StorageResult<std::unique_ptr<Store>> Store::open(const std::string& path, const StoreOptions& options) {
  auto pager = Pager::open(path, options);
  if (!pager) return fail(pager.error());
  return std::make_unique<Store>(std::move(*pager));
}

StorageResult<std::unique_ptr<Store>> Store::open_read_only(const std::string& path,
                                                           const StoreOptions& options) {
  auto pager = Pager::open_read_only(path, options);
  if (!pager) return fail(pager.error());
  return std::make_unique<Store>(std::move(*pager));
}

// Only a snapshot that actually moved clears the cached row counts, since they may describe older
// data; an error or a false result leaves them untouched.
StorageResult<bool> Store::refresh_ro_snapshot() {
  auto moved = pager_->refresh_ro_snapshot();
  if (moved && *moved) {
    std::lock_guard lock(counts_mu_);
    counts_.clear();
  }
  return moved;
}

// Runs change in a write transaction of its own unless one is already open, in which case the
// caller's transaction decides commit or rollback. If the change or the commit fails, the
// transaction is rolled back and every cached count is dropped, because adjust_row_count may have
// moved counts the rollback undid; the change's error or the commit's is returned.
template <class F>
auto Store::single_change(F&& change) -> decltype(change()) {
  if (pager_->in_transaction()) return change();
  if (auto b = pager_->begin_write(); !b) return fail(b.error());
  auto result = change();
  if (!result) {
    (void)pager_->rollback();
    // The change may have moved counts that the rollback undid.
    std::lock_guard lock(counts_mu_);
    counts_.clear();
    return result;
  }
  if (auto c = pager_->commit(); !c) {
    (void)pager_->rollback();
    std::lock_guard lock(counts_mu_);
    counts_.clear();
    return fail(c.error());
  }
  return result;
}

// Appending the page and formatting it as an empty leaf happen in one change, so a failure leaves
// no half-made tree; the page number returned is the root that keys counts_.
StorageResult<std::uint32_t> Store::create_tree() {
  return single_change([&]() -> StorageResult<std::uint32_t> {
    auto root = pager_->append_page();
    if (!root) return fail(root.error());
    if (auto w = page::init_empty_leaf(*pager_, *root); !w) return fail(w.error());
    return *root;
  });
}

// The counts are copied only after the pager's transaction has opened, so rollback can restore
// them as they stood at the start. The count lock is released before the snapshot lock is taken,
// so this method never holds both.
StorageStatus Store::begin_write() {
  if (auto r = pager_->begin_write(); !r) return r;
  std::unordered_map<std::uint32_t, std::uint64_t> copy;
  {
    std::lock_guard lock(counts_mu_);
    copy = counts_;
  }
  std::lock_guard lock(snapshot_mu_);
  snapshot_ = std::move(copy);
  return {};
}

StorageStatus Store::commit() {
  if (auto r = pager_->commit(); !r) return r;
  std::lock_guard lock(snapshot_mu_);
  snapshot_.reset();
  return {};
}

// Counts go back to the begin_write snapshot. Without one, such as a transaction begun through the
// pager directly, they are all cleared and recounted on demand. They are restored even when the
// pager's rollback then fails.
StorageStatus Store::rollback() {
  std::optional<std::unordered_map<std::uint32_t, std::uint64_t>> snap;
  {
    std::lock_guard lock(snapshot_mu_);
    snap = std::move(snapshot_);
    snapshot_.reset();
  }
  {
    std::lock_guard lock(counts_mu_);
    if (snap) counts_ = std::move(*snap);
    else counts_.clear();
  }
  return pager_->rollback();
}

// Outside a transaction this opens and commits an empty write; inside one it does nothing.
StorageStatus Store::autocommit() {
  if (pager_->in_transaction()) return {};
  if (auto r = pager_->begin_write(); !r) return r;
  return pager_->commit();
}

// Only a tree whose count is already cached is adjusted; an uncounted tree stays uncounted and
// gets a full count on its next request. Results saturate at 0 and UINT64_MAX.
void Store::adjust_row_count(std::uint32_t root, std::int64_t delta) {
  std::lock_guard lock(counts_mu_);
  auto it = counts_.find(root);
  if (it == counts_.end()) return;
  if (delta < 0) {
    // Negates without signed overflow: delta -1 gives d = 0 + 1 = 1, and INT64_MIN gives INT64_MAX
    // + 1 = 2^63.
    std::uint64_t d = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    it->second = it->second < d ? 0 : it->second - d;
  } else {
    std::uint64_t d = static_cast<std::uint64_t>(delta);
    it->second = UINT64_MAX - it->second < d ? UINT64_MAX : it->second + d;
  }
}

StorageResult<std::uint64_t> Store::tree_row_count(const Tree& tree) {
  return count_rows(tree, nullptr);
}

// keys is cleared first, so it holds a value only after a full walk that read every key; a cached
// count returns with keys empty.
StorageResult<std::uint64_t> Store::tree_row_count(const Tree& tree, std::optional<std::vector<std::int64_t>>& keys) {
  keys.reset();
  return count_rows(tree, &keys);
}

// A cached count answers at once. Otherwise sum_chain_u16 walks from the first leaf, and its total
// is cached under the tree's root and returned.
StorageResult<std::uint64_t> Store::count_rows(const Tree& tree, std::optional<std::vector<std::int64_t>>* keys) {
  {
    std::lock_guard lock(counts_mu_);
    auto it = counts_.find(tree.root());
    if (it != counts_.end()) return it->second;
  }
  BTreeCursor cursor(*pager_, tree.root());
  auto leaf = cursor.first_leaf();
  if (!leaf) return fail(leaf.error());
  // The keys cost a pass over cells the count would not look at: only a
  // caller that asked pays it. A page no key reads from leaves none to
  // give, and the count goes on as it would.
  bool keys_read = keys != nullptr;
  std::vector<std::int64_t> found;
  std::function<void(page::Image)> each;
  if (keys_read) {
    each = [&](page::Image image) {
      // After one page fails, the rest are skipped, but the count still goes on.
      if (!keys_read) return;
      auto type = page::page_type(image);
      if (!type || *type != page::PageType::Leaf) {
        keys_read = false;
        return;
      }
      const std::size_t n = page::cell_count_and_content_start(image).cell_count;
      // An allocation failure drops the partial key list rather than failing the count.
      try {
        for (std::size_t i = 0; i < n; ++i) {
          auto k = page::leaf_key(image, i);
          if (!k) {
            keys_read = false;
            return;
          }
          found.push_back(*k);
        }
      } catch (const std::bad_alloc&) {
        keys_read = false;
        found = {};
      }
    };
  }
  auto sum = pager_->sum_chain_u16(*leaf, 3, 8, each);
  if (!sum) return fail(sum.error());
  // Keys are handed out only when every visited page gave all of its keys.
  if (keys_read) *keys = std::move(found);
  std::lock_guard lock(counts_mu_);
  counts_[tree.root()] = *sum;
  return *sum;
}

// Each root in the fixed list {2, 3} except the one being checked is passed as others: checking
// root 2 passes only 3, and checking root 7 passes both.
StorageResult<std::vector<std::string>> Store::check_integrity(std::uint32_t root) {
  std::vector<std::uint32_t> others;
  for (std::uint32_t r : {2u, 3u}) {
    if (r != root) others.push_back(r);
  }
  return check::check_file(*pager_, root, others);
}

StorageStatus Tree::insert(std::int64_t key, std::span<const std::uint8_t> value, bool vouched,
                          std::size_t* right_edge_reads) {
  // Zeroed before the change, so a failed insert reports 0; the cursor's figure is copied only on
  // success.
  if (right_edge_reads != nullptr) *right_edge_reads = 0;
  return store_->single_change([&]() -> StorageStatus {
    BTreeCursor cursor(store_->pager(), root_);
    auto added = cursor.insert(key, value, vouched);
    if (!added) return fail(added.error());
    // The count grows only when the cursor reports true.
    if (*added) store_->adjust_row_count(root_, +1);
    if (right_edge_reads != nullptr) *right_edge_reads = cursor.right_edge_reads();
    return {};
  });
}

StorageStatus Tree::remove(std::int64_t key) {
  return store_->single_change([&]() -> StorageStatus {
    BTreeCursor cursor(store_->pager(), root_);
    auto removed = cursor.remove(key);
    if (!removed) return fail(removed.error());
    // The count shrinks only when the cursor reports a removal.
    if (*removed) store_->adjust_row_count(root_, -1);
    return {};
  });
}

StorageResult<std::optional<Bytes>> Tree::get(std::int64_t key) { return BTreeCursor(store_->pager(), root_).get(key); }

StorageResult<bool> Tree::get_in_place(std::int64_t key, const BTreeCursor::ValueVisitor& visit) {
  return BTreeCursor(store_->pager(), root_).get_in_place(key, visit);
}

StorageResult<bool> Tree::get_in_place(std::int64_t key, const BTreeCursor::ValueVisitor& visit, RowTrail& trail) {
  Pager& pager = store_->pager();
  auto found = BTreeCursor(pager, root_).get_in_place(key, visit, trail);
  // The trail gets the pager's write mark only when the key was found and the cursor filled the
  // trail for this root and key; insert_along compares against that mark.
  if (found && *found && trail.root == root_ && trail.key == key) trail.mark = pager.write_mark();
  return found;
}

StorageStatus Tree::insert_along(const RowTrail& trail, std::int64_t key, std::span<const std::uint8_t> value,
                                 bool vouched) {
  Pager& pager = store_->pager();
  // A write since the mark may have made the trail stale, so the ordinary insert runs instead.
  // Unlike insert, the fast path below opens no transaction of its own.
  if (!pager.unchanged_since(trail.mark)) return insert(key, value, vouched);
  BTreeCursor cursor(pager, root_);
  auto added = cursor.insert_along(trail, key, value, vouched);
  if (!added) return fail(added.error());
  if (*added) store_->adjust_row_count(root_, +1);
  return {};
}

StorageResult<std::vector<Entry>> Tree::get_many(const std::vector<std::int64_t>& keys) {
  return BTreeCursor(store_->pager(), root_).get_many(keys);
}

StorageStatus Tree::get_many_each(const std::vector<std::int64_t>& keys, const BTreeCursor::EntryVisitor& visit,
                                  BTreeCursor::EarlyEnd* end) {
  return BTreeCursor(store_->pager(), root_).get_many_each(keys, visit, end);
}

StorageResult<std::optional<std::int64_t>> Tree::max_key() { return BTreeCursor(store_->pager(), root_).max_key(); }

StorageResult<std::vector<Entry>> Tree::full_scan() { return BTreeCursor(store_->pager(), root_).full_scan(); }

StorageResult<std::vector<Entry>> Tree::range_scan(std::int64_t lo, std::int64_t hi) {
  return BTreeCursor(store_->pager(), root_).range_scan(lo, hi);
}

StorageStatus Tree::full_scan_each(const BTreeCursor::Visitor& visit) {
  return BTreeCursor(store_->pager(), root_).full_scan_each(visit);
}

StorageStatus Tree::full_scan_leaves(const BTreeCursor::LeafVisitor& visit) {
  return BTreeCursor(store_->pager(), root_).full_scan_leaves(visit);
}

StorageStatus Tree::full_scan_leaves(const BTreeCursor::LeafVisitor& visit, const BTreeCursor::LeafPass& pass) {
  return BTreeCursor(store_->pager(), root_).full_scan_leaves(visit, pass);
}

StorageStatus Tree::range_scan_each(std::int64_t lo, std::int64_t hi, const BTreeCursor::Visitor& visit) {
  return BTreeCursor(store_->pager(), root_).range_scan_each(lo, hi, visit);
}

// Goes through Store, so handles on the same root share one cached count.
StorageResult<std::uint64_t> Tree::row_count() { return store_->tree_row_count(*this); }

}  // namespace vmn::store
