// A store file in a fresh directory for each test, opened with the
// connection state the executor works on (meta cache, catalog, root pages)
// the way a connection opens it, and reopened the same way; the base of the
// fixtures that drive the executor below the connection.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vmn/engine/catalog/meta.hpp"

namespace vmn::engine::testing {

namespace fs = std::filesystem;

inline Value I(int64_t v) { return Value::integer(v); }
inline Value F(double v) { return Value::real(v); }
inline Value T(std::string v) { return Value::text(std::move(v)); }
inline Value B(std::vector<uint8_t> v) { return Value::blob(std::move(v)); }
inline Value N() { return Value(); }

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = fs::temp_directory_path() / ("vmn_engine_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    open();
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  std::string path() const { return (dir_ / "db").string(); }

  // (Re)opens the store and replays the catalog, as a connection does.
  void open() {
    store_.reset();
    auto s = Store::open(path());
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
    auto c = meta::ensure_meta_tree(*store_);
    ASSERT_TRUE(c) << c.error().to_string();
    meta_ = std::move(*c);
    catalog_ = Catalog{};
    roots_.clear();
    auto r = meta::load_catalog(meta_, *store_, catalog_, roots_);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  void create(std::string_view sql) {
    auto r = meta::create_table(*store_, catalog_, roots_, sql, false);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
  MetaCache meta_;
  Catalog catalog_;
  RootPageMap roots_;
};

}  // namespace vmn::engine::testing
