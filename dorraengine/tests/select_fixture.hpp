// A store in a fresh directory with a catalog, for running SELECTs on rows
// written straight through the store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vmn/engine/exec.hpp"
#include "vmn/engine/meta.hpp"
#include "vmn/engine/parser.hpp"
#include "vmn/engine/plan.hpp"
#include "vmn/store/codec.hpp"

namespace vmn::engine::testing {

namespace fs = std::filesystem;

inline std::string show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "NULL";
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Float: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
      return std::string("f") + buf;
    }
    case Value::Kind::Text:
      return "'" + v.as_text() + "'";
    case Value::Kind::Blob: {
      std::string s = "x'";
      char buf[3];
      for (uint8_t b : v.as_blob()) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
      }
      return s + "'";
    }
  }
  return "?";
}

// "col|col" then one line "v|v" per row; names are checked against columns.
inline std::string show(const QueryResult& r) {
  std::string out;
  for (size_t i = 0; i < r.columns.size(); ++i) out += (i ? "|" : "") + r.columns[i];
  for (const NamedRow& row : r.rows) {
    out += "\n";
    for (size_t i = 0; i < row.size(); ++i) {
      if (i < r.columns.size() && row[i].first != r.columns[i]) out += "<name " + row[i].first + ">";
      out += (i ? "|" : "") + show(row[i].second);
    }
  }
  return out;
}

inline Value I(int64_t v) { return Value::integer(v); }
inline Value F(double v) { return Value::real(v); }
inline Value T(std::string v) { return Value::text(std::move(v)); }
inline Value B(std::vector<uint8_t> v) { return Value::blob(std::move(v)); }
inline Value N() { return Value(); }

class SelectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("dorraengine_sel_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    reopen();
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  void reopen() {
    store_.reset();
    auto s = Store::open((dir_ / "db").string());
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
    auto c = meta::ensure_meta_tree(*store_);
    ASSERT_TRUE(c) << c.error().to_string();
    cache_ = std::move(*c);
    catalog_ = Catalog{};
    roots_.clear();
    auto r = meta::load_catalog(cache_, *store_, catalog_, roots_);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  void create(std::string_view sql) {
    auto r = meta::create_table(*store_, catalog_, roots_, sql, false);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  uint32_t root(const std::string& table) { return roots_.at(table); }

  void put(const std::string& table, int64_t key, const std::vector<Value>& values) {
    auto r = store_->tree(root(table)).insert(key, vmn::store::codec::encode_record(values));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void put_raw(const std::string& table, int64_t key, std::vector<uint8_t> bytes) {
    auto r = store_->tree(root(table)).insert(key, bytes);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  Result<QueryResult> query(std::string_view sql, std::vector<Value> params = {},
                            std::optional<std::map<std::string, Value>> named = std::nullopt) {
    auto st = parser::parse(sql);
    if (!st) return std::unexpected(st.error());
    const SelectStmt* sel = st->as<SelectStmt>();
    if (!sel) return std::unexpected(EngineError::operational("not a SELECT"));
    auto plan = plan::plan_select(*sel, catalog_, std::move(params), std::move(named));
    if (!plan) return std::unexpected(plan.error());
    return exec::execute_select(*plan, *store_, catalog_, roots_, TableCaches{});
  }


 public:
  // The shown result, or "error: " and the display text.
  std::string run(std::string_view sql, std::vector<Value> params = {},
                  std::optional<std::map<std::string, Value>> named = std::nullopt) {
    auto r = query(sql, std::move(params), std::move(named));
    if (!r) return "error: " + r.error().to_string();
    return show(*r);
  }

 protected:
  fs::path dir_;
  std::unique_ptr<Store> store_;
  MetaCache cache_;
  Catalog catalog_;
  RootPageMap roots_;
};

}  // namespace vmn::engine::testing
