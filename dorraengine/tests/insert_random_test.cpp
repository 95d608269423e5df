// Seeded random scripts of single and bulk INSERTs, caller transactions that
// commit or roll back, removals through the Store API and reopens, checked
// against a model of the table: the same rows under the same keys after every
// step and after every reopen, and a bulk insert stores exactly what the same
// rows inserted one by one store.
#include <map>
#include <random>

#include "insert_fixture.hpp"

namespace vmn::engine::testing {
namespace {

class InsertRandomTest : public InsertFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  using Model = std::map<int64_t, std::string>;  // key -> stored values as text

  std::vector<std::string> model_rows(const Model& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(std::to_string(k) + ": " + v);
    return out;
  }

  // A random parameter row for (a INTEGER, b TEXT NOT NULL, c REAL), with its
  // stored form; `valid` false gives a NULL for b.
  std::pair<std::vector<Value>, std::string> random_row(std::mt19937& rng, bool valid) {
    std::uniform_int_distribution<int> pick(0, 3);
    Value a, c;
    std::string sa = "Null", sc = "Null";
    switch (pick(rng)) {
      case 0: break;
      case 1: {
        int64_t v = std::uniform_int_distribution<int64_t>(-1000, 1000)(rng);
        a = I(v);
        sa = I(v).debug();
        break;
      }
      case 2: {
        int64_t v = std::uniform_int_distribution<int64_t>(0, 99)(rng);
        a = T(std::to_string(v));  // integer text: stored as Int
        sa = I(v).debug();
        break;
      }
      default: a = T("w"); sa = T("w").debug();
    }
    if (pick(rng) % 2 == 0) {
      double v = std::uniform_int_distribution<int>(0, 100)(rng) / 4.0;
      c = F(v);
      sc = F(v).debug();
    }
    std::string text = "s" + std::to_string(std::uniform_int_distribution<int>(0, 50)(rng));
    Value b = valid ? T(text) : Value::null();
    return {{a, b, c}, sa + " | " + T(text).debug() + " | " + sc};
  }

  static int64_t next_key(const Model& m) { return m.empty() ? 1 : m.rbegin()->first + 1; }
};

TEST_P(InsertRandomTest, ScriptsAgreeWithTheModel) {
  std::mt19937 rng(GetParam());
  create("CREATE TABLE bulk (a INTEGER, b TEXT NOT NULL, c REAL)");
  create("CREATE TABLE single (a INTEGER, b TEXT NOT NULL, c REAL)");
  const char* kBulk = "INSERT INTO bulk (a, b, c) VALUES (?, ?, ?)";
  const char* kSingle = "INSERT INTO single (a, b, c) VALUES (?, ?, ?)";
  Model bulk, single;
  auto check = [&](int step) {
    ASSERT_EQ(rows("bulk"), model_rows(bulk)) << "seed " << GetParam() << " step " << step;
    ASSERT_EQ(rows("single"), model_rows(single)) << "seed " << GetParam() << " step " << step;
  };
  for (int step = 0; step < 120; ++step) {
    int op = std::uniform_int_distribution<int>(0, 9)(rng);
    if (op <= 3) {
      // A batch, mirrored row by row into the other table.
      int n = std::uniform_int_distribution<int>(0, 6)(rng);
      bool poison = n > 0 && std::uniform_int_distribution<int>(0, 4)(rng) == 0;
      std::vector<std::vector<Value>> batch;
      std::vector<std::string> stored;
      for (int i = 0; i < n; ++i) {
        auto [params, text] = random_row(rng, !(poison && i == n - 1));
        batch.push_back(params);
        stored.push_back(text);
      }
      auto r = insert_many(kBulk, batch);
      if (poison) {
        ASSERT_FALSE(r);
        continue;
      }
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(r->rowcount, n);
      for (int i = 0; i < n; ++i) {
        bulk[next_key(bulk)] = stored[i];
        ASSERT_TRUE(insert(kSingle, batch[i]));
        single[next_key(single)] = stored[i];
      }
    } else if (op <= 5) {
      auto [params, text] = random_row(rng, std::uniform_int_distribution<int>(0, 5)(rng) != 0);
      auto r = insert(kSingle, params);
      if (params[1].is_null()) {
        ASSERT_FALSE(r);
      } else {
        ASSERT_TRUE(r) << r.error().to_string();
        single[next_key(single)] = text;
      }
    } else if (op == 6) {
      // A caller's transaction of a few inserts, one of which may fail.
      bool commit = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      ASSERT_TRUE(store_->begin_write());
      Model pending = single;
      int n = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int i = 0; i < n; ++i) {
        auto [params, text] = random_row(rng, std::uniform_int_distribution<int>(0, 4)(rng) != 0);
        auto r = insert(kSingle, params, std::nullopt, true);
        if (params[1].is_null()) {
          ASSERT_FALSE(r);
        } else {
          ASSERT_TRUE(r);
          pending[next_key(pending)] = text;
        }
      }
      ASSERT_EQ(rows("single"), model_rows(pending));
      if (commit) {
        ASSERT_TRUE(store_->commit());
        single = pending;
      } else {
        ASSERT_TRUE(store_->rollback());
        ASSERT_TRUE(meta::reload(meta_, *store_, catalog_, roots_));
      }
    } else if (op == 7) {
      // Removal through the Store API, in both tables alike.
      if (!bulk.empty() && bulk.size() == single.size()) {
        auto it = std::next(bulk.begin(), std::uniform_int_distribution<size_t>(0, bulk.size() - 1)(rng));
        int64_t k = it->first;
        if (single.contains(k)) {
          ASSERT_TRUE(store_->tree(roots_.at("bulk")).remove(k));
          ASSERT_TRUE(store_->tree(roots_.at("single")).remove(k));
          bulk.erase(k);
          single.erase(k);
        }
      }
    } else {
      open();
    }
    check(step);
  }
  open();
  check(-1);
  // Whatever the history, a fresh table filled by one batch and another filled
  // row by row hold the same records under the same keys.
  create("CREATE TABLE x (a INTEGER, b TEXT NOT NULL, c REAL)");
  create("CREATE TABLE y (a INTEGER, b TEXT NOT NULL, c REAL)");
  std::vector<std::vector<Value>> all;
  for (int i = 0; i < 40; ++i) all.push_back(random_row(rng, true).first);
  ASSERT_TRUE(insert_many("INSERT INTO x (a, b, c) VALUES (?, ?, ?)", all));
  for (const auto& r : all) ASSERT_TRUE(insert("INSERT INTO y (a, b, c) VALUES (?, ?, ?)", r));
  EXPECT_EQ(rows("x"), rows("y"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, InsertRandomTest, ::testing::Values(1u, 2u, 3u, 17u, 2026u));

}  // namespace
}  // namespace vmn::engine::testing
