// Label high-water marks and write generations: per-table counters kept as
// "hwm" and "colgen" rows of the meta tree and served from the MetaCache,
// and the write epoch that the first generation an open raises renews.
// The cache changes only after the row is written (and committed, where the
// operation commits by itself).
#include <limits>

#include "vmn/store/codec.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine::meta {

using vmn::store::StorageError;
namespace codec = vmn::store::codec;

namespace {

std::optional<int64_t> lookup(const NameMap<int64_t>& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

vmn::store::Bytes row_bytes(std::string_view kind, const std::string& table, int64_t v) {
  return codec::encode_record({Value::text(std::string(kind)), Value::text(table), Value::integer(v)});
}

// The same bytes in a buffer kept by the thread, good until its next call:
// every write statement writes a "colgen" row, and a new record each time
// cost allocations that the write itself does not need.
std::span<const uint8_t> row_bytes_reused(std::string_view kind, const std::string& table, int64_t v) {
  thread_local std::vector<Value> values(3);
  thread_local vmn::store::Bytes out;
  // Mostly the same kind and table as the call before.
  if (!values[0].is_text() || values[0].as_text() != kind) values[0] = Value::text(std::string(kind));
  if (!values[1].is_text() || values[1].as_text() != table) values[1] = Value::text(table);
  values[2] = Value::integer(v);
  out.clear();
  codec::encode_record(values, out);
  return out;
}

// Last row in key order of the given kind for `table`: (value, key).
Result<std::optional<std::pair<int64_t, int64_t>>> scan_for(Store& store, std::string_view kind,
                                                            const std::string& table) {
  auto entries = store.tree(kMetaRoot).full_scan();
  if (!entries) return std::unexpected(storage_error(entries.error()));
  std::optional<std::pair<int64_t, int64_t>> found;
  for (const auto& e : *entries) {
    auto rec = codec::decode_record(e.value, 0);
    if (!rec) return std::unexpected(storage_error(rec.error()));
    const auto& v = rec->values;
    if (v.size() >= 3 && v[0].is_text() && v[0].as_text() == kind && v[1].is_text() &&
        v[1].as_text() == table && v[2].is_int()) {
      found = std::pair{v[2].as_int(), e.key};
    }
  }
  return found;
}

// The key of `table`'s existing row of this kind, or a fresh one for its first.
Result<int64_t> row_key(const NameMap<int64_t>& keys, Store& store, const std::string& table) {
  if (auto k = lookup(keys, table)) return *k;
  VMN_LET(next, next_row_key(store));
  return *next;
}

// Writes one counter row under `key`, in a transaction of its own or not.
Status put_row(Store& store, int64_t key, const vmn::store::Bytes& rec, bool own_transaction) {
  if (own_transaction) {
    if (auto b = store.begin_write(); !b) return std::unexpected(storage_error(b.error()));
  }
  if (auto r = store.tree(kMetaRoot).insert(key, rec); !r) {
    if (own_transaction) (void)store.rollback();
    return std::unexpected(storage_error(r.error()));
  }
  if (own_transaction) {
    if (auto c = store.commit(); !c) {
      (void)store.rollback();
      return std::unexpected(storage_error(c.error()));
    }
  }
  return {};
}

}  // namespace

Status renew_epoch(MetaCache& cache, Store& store) {
  if (cache.epoch_renewed) return {};
  VMN_LET(epoch, random_name());
  int64_t key = cache.epoch_key;
  if (key == 0) {
    VMN_LET(next, next_row_key(store));
    key = *next;
  }
  const vmn::store::Bytes rec =
      codec::encode_record({Value::text("epoch"), Value::text(*epoch), Value::integer(0)});
  // Joins the open transaction, so the epoch moves with the first write.
  if (auto r = store.tree(kMetaRoot).insert(key, rec); !r) return std::unexpected(storage_error(r.error()));
  cache.epoch = std::move(*epoch);
  cache.epoch_key = key;
  cache.epoch_renewed = true;
  return {};
}

Result<int64_t> write_hwm(MetaCache& cache, Store& store, const std::string& table,
                          bool own_transaction) {
  int64_t mark = lookup(cache.hwm_value, table).value_or(0);
  if (mark == std::numeric_limits<int64_t>::max()) {
    return op_error("label high-water mark of table " + table + " is at its maximum");
  }
  VMN_LET(key, row_key(cache.hwm_key, store, table));
  VMN_TRY(put_row(store, *key, row_bytes("hwm", table, mark + 1), own_transaction));
  cache.hwm_value[table] = mark + 1;
  cache.hwm_key[table] = *key;
  return mark + 1;
}

Status set_vec_label_hwm(MetaCache& cache, Store& store, const std::string& table, int64_t value) {
  if (!cache.hwm_value.contains(table)) {
    VMN_LET(found, scan_for(store, "hwm", table));
    if (*found) {
      cache.hwm_value[table] = (*found)->first;
      cache.hwm_key[table] = (*found)->second;
    }
  }
  int64_t current = lookup(cache.hwm_value, table).value_or(0);
  if (value <= current) return {};
  VMN_LET(key, row_key(cache.hwm_key, store, table));
  VMN_TRY(put_row(store, *key, row_bytes("hwm", table, value), true));
  cache.hwm_value[table] = value;
  cache.hwm_key[table] = *key;
  return {};
}

Status find_colgen_row(MetaCache& cache, Store& store, const std::string& table) {
  VMN_LET(found, scan_for(store, "colgen", table));
  if (*found) {
    cache.colgen_value[table] = (*found)->first;
    cache.colgen_key[table] = (*found)->second;
  } else {
    cache.colgen_value[table] = 0;
    cache.colgen_key.erase(table);
  }
  return {};
}

Result<int64_t> colgen(MetaCache& cache, Store& store, const std::string& table) {
  if (auto v = lookup(cache.colgen_value, table)) return *v;
  VMN_TRY(find_colgen_row(cache, store, table));
  return cache.colgen_value[table];
}

// Every write statement comes here: the table's two cache entries are each
// found once, and kept (a map's entries stay where they are while others
// come and go).
Result<int64_t> bump_colgen(MetaCache& cache, Store& store, const std::string& table) {
  if (!cache.epoch_renewed) VMN_TRY(renew_epoch(cache, store));
  auto value = cache.colgen_value.find(table);
  if (value == cache.colgen_value.end()) {
    VMN_TRY(find_colgen_row(cache, store, table));
    value = cache.colgen_value.find(table);
  }
  const int64_t g = value->second;
  if (g == std::numeric_limits<int64_t>::max()) {
    return op_error("write generation of table " + table + " is at its maximum");
  }
  const auto known = cache.colgen_key.find(table);
  int64_t key;
  if (known != cache.colgen_key.end()) {
    key = known->second;
  } else {
    VMN_LET(next, next_row_key(store));
    key = *next;
  }
  // Joins the open transaction, or commits by itself through the tree.
  if (auto r = store.tree(kMetaRoot).insert(key, row_bytes_reused("colgen", table, g + 1)); !r) {
    return std::unexpected(storage_error(r.error()));
  }
  value->second = g + 1;
  if (known == cache.colgen_key.end()) cache.colgen_key.emplace(table, key);
  return g + 1;
}

}  // namespace vmn::engine::meta

namespace vmn::engine::meta {

Status carry_marks(MetaCache& cache, Store& store, const std::string& from, const std::string& to) {
  auto load = [&](NameMap<int64_t>& values, NameMap<int64_t>& keys, std::string_view kind,
                  const std::string& table) -> Status {
    if (values.contains(table)) return {};
    VMN_LET(found, scan_for(store, kind, table));
    if (*found) {
      values[table] = (*found)->first;
      keys[table] = (*found)->second;
    }
    return {};
  };
  VMN_TRY(renew_epoch(cache, store));
  for (const std::string* t : {&from, &to}) {
    VMN_TRY(load(cache.hwm_value, cache.hwm_key, "hwm", *t));
    VMN_TRY(load(cache.colgen_value, cache.colgen_key, "colgen", *t));
  }
  const int64_t hwm = std::max(lookup(cache.hwm_value, from).value_or(0),
                               lookup(cache.hwm_value, to).value_or(0));
  if (hwm > 0 && hwm != lookup(cache.hwm_value, to).value_or(0)) {
    VMN_LET(key, row_key(cache.hwm_key, store, to));
    VMN_TRY(put_row(store, *key, row_bytes("hwm", to, hwm), false));
    cache.hwm_value[to] = hwm;
    cache.hwm_key[to] = *key;
  }
  // Both names move to a generation neither had, so nothing stamped for the
  // table that used to carry a name is taken for the one that carries it now.
  const int64_t top = std::max(lookup(cache.colgen_value, from).value_or(0),
                               lookup(cache.colgen_value, to).value_or(0));
  if (top == std::numeric_limits<int64_t>::max())
    return op_error("write generation of table " + to + " is at its maximum");
  for (const std::string* t : {&to, &from}) {
    VMN_LET(key, row_key(cache.colgen_key, store, *t));
    VMN_TRY(put_row(store, *key, row_bytes("colgen", *t, top + 1), false));
    cache.colgen_value[*t] = top + 1;
    cache.colgen_key[*t] = *key;
  }
  return {};
}

}  // namespace vmn::engine::meta
