/*
 * Checks how EngineError wraps each kind of StorageError and how engine errors print. A table
 * gives, for each storage error, the engine class it must get, its corruption code where it has
 * one, and its full display text. The second test checks that operational and programming errors
 * print only their message, with no class prefix.
 */
#include <gtest/gtest.h>

#include "vmn/engine/error.hpp"

namespace vmn::engine {
namespace {

using vmn::store::IoKind;
using vmn::store::StorageError;

TEST(EngineError, FromStorage) {
  struct Case {
    StorageError in;
    ErrorClass cls;
    int corruption;  // -1: not a Storage error
    std::string display;
  };
  const Case cases[] = {
      {StorageError::io(IoKind::NotConnected, "pager file already closed"), ErrorClass::StorageIo,
       -1, "storage io error: io error: pager file already closed"},
      {StorageError::crc_mismatch(7, 0xab, 0x1234abcd), ErrorClass::Storage, 0,
       "storage corruption: checksum mismatch on page 7 (expected 0x000000ab, got 0x1234abcd)"},
      {StorageError::freelist_corruption("bad trunk"), ErrorClass::Storage, 1,
       "storage corruption: freelist corruption: bad trunk"},
      {StorageError::integrity("record: header runs past buffer"), ErrorClass::Storage, 2,
       "storage corruption: integrity violation: record: header runs past buffer"},
      {StorageError::page_out_of_bounds(12, 9), ErrorClass::Storage, 3,
       "storage corruption: page 12 out of bounds (db_size=9)"},
      {StorageError::snapshot_fence("read-only snapshot invalidated: x"),
       ErrorClass::SnapshotFence, -1, "read-only snapshot invalidated: x"},
  };
  for (const Case& c : cases) {
    std::string storage_text = c.in.to_string();
    // from_storage gets its own copy, so the table entry and storage_text stay as they were.
    // message() must equal the storage error's own text, while to_string() adds the class prefix,
    // as "storage io error: " before "io error: pager file already closed".
    EngineError e = EngineError::from_storage(StorageError(c.in));
    EXPECT_EQ(e.error_class(), c.cls) << c.display;
    EXPECT_EQ(e.message(), storage_text);
    // Only Storage-class cases carry a code, 0 to 3 in table order; the io and snapshot-fence
    // cases hold -1 and skip this check.
    if (c.corruption >= 0) {
      EXPECT_EQ(e.corruption(), c.corruption);
    }
    EXPECT_EQ(e.to_string(), c.display);
  }
}

TEST(EngineError, DisplayWithoutPrefix) {
  EXPECT_EQ(EngineError::operational("").to_string(), "");
  EXPECT_EQ(EngineError::programming("").to_string(), "");
  // The sink starts non-empty, so the expected "> table t already exists" shows that fmt appends
  // to what it holds rather than replacing it.
  std::string sink = "> ";
  EngineError::operational("table t already exists").fmt(sink);
  EXPECT_EQ(sink, "> table t already exists");
}

}  // namespace
}  // namespace vmn::engine
