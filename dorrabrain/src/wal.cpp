// Placeholder for the write-ahead log: every entry point reports that the
// log is not available, so stores stay in rollback-journal mode.
#include "dorrabrain/wal.hpp"

namespace dorrabrain {

namespace {
constexpr const char* kUnavailable = "wal: write-ahead log is not available in this build";
}

StorageResult<std::unique_ptr<Wal>> Wal::open(const std::string&) { return integrity_fail(kUnavailable); }

namespace wal {
std::string wal_path(const std::string& store_path) { return store_path + "-wal"; }
StorageStatus recover(const File&, const std::string&) { return integrity_fail(kUnavailable); }
}  // namespace wal

}  // namespace dorrabrain
