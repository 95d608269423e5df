// A store file in a fresh directory with the connection state the executor's
// writers work on (meta cache, catalog, root pages), opened and reopened the
// way a connection does, and helpers that run INSERTs and read rows back
// through the Store API.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/parse/parser.hpp"
#include "vmn/store/codec.hpp"
#include "vmn/store/pager.hpp"
#include "store_fixture.hpp"

namespace vmn::engine::testing {

// One stored row as text, e.g. "3: Int(1) | Text(\"a\") | Null".
inline std::string row_text(int64_t key, const std::vector<Value>& values) {
  std::string out = std::to_string(key) + ":";
  for (size_t i = 0; i < values.size(); ++i) out += (i == 0 ? " " : " | ") + values[i].debug();
  return out;
}

class InsertFixture : public StoreFixture {
 protected:
  void TearDown() override {
    ::unsetenv("DORRA_FAIL_POINT");
    StoreFixture::TearDown();
  }

  // A declared index, through the catalog and a stored DDL row.
  void create_index(std::string_view sql) {
    auto st = parser::parse(sql);
    ASSERT_TRUE(st) << st.error().to_string();
    ASSERT_TRUE(catalog_.apply_ddl(*st));
    ASSERT_TRUE(meta::append_ddl(*store_, sql, false));
  }

  static InsertStmt parse_insert(std::string_view sql) {
    auto st = parser::parse(sql);
    EXPECT_TRUE(st) << (st ? "" : st.error().to_string());
    if (!st || !st->as<InsertStmt>()) return {};
    return *st->as<InsertStmt>();
  }

  Result<WriteOutcome> insert(std::string_view sql, std::vector<Value> params = {},
                              NamedParams named = std::nullopt, bool in_transaction = false,
                              TableCaches caches = {}) {
    InsertStmt stmt = parse_insert(sql);
    return exec::execute_insert(stmt, *store_, meta_, catalog_, roots_, std::move(params),
                                std::move(named), in_transaction, caches);
  }

  Result<WriteOutcome> insert_many(std::string_view sql, std::vector<std::vector<Value>> rows,
                                   TableCaches caches = {}) {
    InsertStmt stmt = parse_insert(sql);
    return exec::execute_insert_many(stmt, *store_, meta_, catalog_, roots_, std::move(rows),
                                     caches);
  }

  std::vector<std::string> rows(const std::string& table) {
    std::vector<std::string> out;
    auto entries = store_->tree(roots_.at(table)).full_scan();
    EXPECT_TRUE(entries);
    if (!entries) return out;
    for (const auto& e : *entries) {
      auto rec = vmn::store::codec::decode_record(e.value, 0);
      EXPECT_TRUE(rec);
      if (rec) out.push_back(row_text(e.key, rec->values));
    }
    return out;
  }

  // The store file's bytes, but for page 1's commit counter and checksum: a
  // commit undone after it had begun rewriting the file leaves the counter
  // raised, so that read-only snapshots notice the rewrite.
  std::string file_bytes() const {
    std::ifstream in(path(), std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (bytes.size() >= vmn::store::PAGE_SIZE) {
      std::fill_n(bytes.begin() + vmn::store::HDR_COMMIT_COUNTER, 8, '\0');
      std::fill_n(bytes.begin() + vmn::store::USABLE_SIZE, 4, '\0');
    }
    return bytes;
  }

  int64_t colgen(const std::string& table) {
    auto g = meta::colgen(meta_, *store_, table);
    EXPECT_TRUE(g);
    return g ? *g : -1;
  }

};

}  // namespace vmn::engine::testing
