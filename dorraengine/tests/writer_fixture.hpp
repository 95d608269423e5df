// One store file in a fresh directory with a read-write connection on it, for
// the tests of what the connections of one process hand each other (read
// models, index snapshots): more connections opened on the same file, and
// statements run with the failing SQL named in the report.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"

namespace vmn::engine::testing {

class WriterFixture : public ::testing::Test {
 protected:
  static BackingConnection open_rw(const std::string& path) {
    auto c = BackingConnection::open(path);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }
  BackingConnection open_rw() const { return open_rw(path_); }
  BackingConnection open_ro(const ConnectionOptions& options = {}) const {
    auto c = BackingConnection::open_read_only(path_, options);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }

  static ExecResult run(BackingConnection& c, const std::string& sql, std::vector<Value> params = {}) {
    auto r = c.execute(sql, std::move(params));
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    return r ? std::move(*r) : ExecResult::empty();
  }

  TempDir dir_;
  std::string path_ = dir_.file("records.db");
  std::optional<BackingConnection> writer_;
};

}  // namespace vmn::engine::testing
