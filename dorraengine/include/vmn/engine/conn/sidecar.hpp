// The column-index sidecar: the persisted form of a store's in-memory column,
// id and ordered indexes, kept in the file "records.colindex" in the store
// file's directory, and its codec.
//
// The file is one CBOR item (RFC 8949) and nothing else: a map holding
// "format_version" (the writer puts 3) and "tables", one PersistedTableIndex
// per persisted table, and, in a file written for a store, "store_id" (the
// store's identity), "epoch" (its write epoch, which names its history: see
// catalog/meta.hpp) and "checksum" (a CRC-32 over the item). The byte layout
// is described in docs/formats.md. Each table entry carries the table's
// write generation and committed row count at the time of writing; an
// opener adopts an entry only from a file written for its own store and
// history, undamaged, and only while both still match the store.
//
// Decoded maps are new maps (fresh hash seeds) behind new shared handles;
// nothing in a decoded record is shared with anything else yet.
//
// Thread-safety: plain transformations between records and bytes; no shared
// state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vmn/engine/index/index_records.hpp"

namespace vmn::engine {

// A mark that an opener sets on a decoded record it shares with the other
// opens of the process (through the decode cache), so that a check made
// once is not made again; a copy of the record starts without it.
class SharedMark {
 public:
  SharedMark() = default;
  SharedMark(const SharedMark&) noexcept {}
  SharedMark& operator=(const SharedMark&) noexcept { return *this; }
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  void set() const noexcept { set_.store(true, std::memory_order_release); }

 private:
  mutable std::atomic<bool> set_{false};
};

// The rows a decoded ordered index names, a bit each from `base`, as the
// decode's check that no row comes twice laid them out. An opener tests the
// table's keys against them: a pass over an array in place of one over the
// map's lists.
struct RowBits {
  int64_t base = 0;
  uint64_t count = 0;  // rows named, all distinct
  std::vector<uint64_t> bits;
  bool has(int64_t row) const {
    const uint64_t b = static_cast<uint64_t>(row) - static_cast<uint64_t>(base);
    return (b >> 6) < bits.size() && (bits[b >> 6] >> (b & 63) & 1) != 0;
  }
};

// One table's entry in the sidecar.
struct PersistedTableIndex {
  std::string table;
  // The table's in-memory index columns when the entry was written.
  std::vector<std::string> columns;
  // The table's committed write generation and row count at that time.
  int64_t generation = 0;
  uint64_t row_count = 0;
  ColumnIndex index;
  // Empty and unbuilt where the file has none (or the table no "id" column).
  IdIndex id_index;
  // Empty and unbuilt, with an empty column name, where the file has none.
  OrderedIndex ordered_index;
  // Set by an opener that found every row of the built ordered index in the
  // table. Its store matched the entry's store, epoch, generation and row
  // count, which every store that passes those checks shares with it, so
  // the next open of the process need not look again.
  SharedMark ordered_rows_found;
  // Set by the decoder, where its check laid the ordered index's rows out
  // as bits (they lie in a range not much wider than their count); never
  // written.
  std::shared_ptr<const RowBits> ordered_row_bits;
};

// The whole sidecar.
struct PersistedColIndexes {
  uint32_t format_version = 0;
  std::vector<PersistedTableIndex> tables;
  // The identity of the store the file was written for; empty when the file
  // names none. The writer seals a file that names a store with a checksum.
  std::string store_id;
  // The store's write epoch when the file was written; empty when the file
  // names none (every file written before epochs were kept).
  std::string epoch;
  // Set by the decoder: the file carried a checksum, and it matched.
  bool checksummed = false;
};

// Why a sidecar could not be decoded. Shown to nobody: an opener drops it
// and goes on without the sidecar; tests tell the kinds apart.
struct SidecarDecodeError {
  enum class Kind {
    Truncated,  // the input ended inside an item
    Malformed,  // not well-formed CBOR, or a text that is not UTF-8
    Invalid,    // well-formed, but not a sidecar (kind, range, field)
    TooDeep,    // more than kSidecarMaxDepth levels of nesting
    Checksum,   // well-formed, but not the content its checksum was made for
  };
  Kind kind = Kind::Truncated;
  size_t offset = 0;  // where the offending item began
  const char* message = "";  // a fixed text

  std::string text() const;
};

namespace conn {

// The version the writer puts; an opener adopts no other.
inline constexpr uint32_t kSidecarFormatVersion = 3;
// Levels of maps and arrays (and sort keys) the reader enters, the top map
// being the first.
inline constexpr int kSidecarMaxDepth = 256;
inline constexpr std::string_view kSidecarFileName = "records.colindex";

// The sidecar of the store at `store_path`: "records.colindex" in the
// store's directory, "./records.colindex" for a bare file name.
std::string sidecar_path(std::string_view store_path);
// Its temporary file: the sidecar path with the extension replaced by
// "colindex.tmp", that is "records.colindex.tmp" beside it.
std::string sidecar_temp_path(std::string_view store_path);

// The bytes of `records`, in the writer's layout (shortest heads, definite
// lengths, record keys in their fixed order). Column and id index entries
// come in their maps' iteration order, ordered index entries ascending.
// With a `store_id` the file names it and the epoch, and is sealed with its
// checksum; `checksummed` is not read.
std::vector<uint8_t> encode_sidecar(const PersistedColIndexes& records);

// Reads one item from the start of `bytes`; whatever follows it is not
// looked at. Takes untrusted input: every length is checked against what is
// left before it is used, and nothing is reserved beyond what the input
// could fill. Refuses a checksum that does not match the item, row lists
// that no index holds (empty, or not strictly ascending), and what no
// table's indexes can hold: two entries for one table; a row twice among
// one column's lists, among the id index's rows or among the ordered
// index's; more rows in either than the entry's row count; and a built
// ordered index without every row. Does not judge `format_version`.
// From `map_aside_from` bytes of input on, each table's column-index map
// is decoded on a thread of its own while the rest is read: a large file's
// maps are most of its decode. The records and errors are those of the
// decode in order.
inline constexpr size_t kSidecarMapAsideFrom = size_t{1} << 20;
std::expected<PersistedColIndexes, SidecarDecodeError> decode_sidecar(std::span<const uint8_t> bytes,
                                                                     size_t map_aside_from = kSidecarMapAsideFrom);

}  // namespace conn
}  // namespace vmn::engine
