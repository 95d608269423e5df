// A store in a fresh directory with a catalog, for running SELECTs on rows
// written straight through the store.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/parse/parser.hpp"
#include "vmn/engine/exec/plan.hpp"
#include "vmn/store/codec.hpp"
#include "store_fixture.hpp"

namespace vmn::engine::testing {

// Floats get an "f" prefix and %.17g, enough digits to tell any two doubles apart, so f2.5 differs
// from an integer. Texts are quoted without escaping, and blobs are shown as lowercase hex in
// x'...'.
inline std::string show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "NULL";
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Float: {
      // Forty bytes holds any %.17g rendering of a double.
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
        // Three bytes fit two hex digits and the terminating NUL.
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
      }
      return s + "'";
    }
  }
  // This is reached only if kind() returns a value outside the five handled cases.
  return "?";
}

// "col|col" then one line "v|v" per row; names are checked against columns.
inline std::string show(const QueryResult& r) {
  std::string out;
  // The header joins names with '|' and has no trailing newline. Each row begins with "\n", so a
  // result with no rows is the header alone, e.g. "n".
  for (size_t i = 0; i < r.columns.size(); ++i) out += (i ? "|" : "") + r.columns[i];
  for (const NamedRow& row : r.rows) {
    out += "\n";
    for (size_t i = 0; i < row.size(); ++i) {
      // A row name that differs from its header column is written inline as "<name ...>", so a
      // wrong label fails the string compare. Entries past the last column go unchecked.
      if (i < r.columns.size() && row[i].first != r.columns[i]) out += "<name " + row[i].first + ">";
      out += (i ? "|" : "") + show(row[i].second);
    }
  }
  return out;
}

class SelectFixture : public StoreFixture {
 protected:
  // at() throws for a table not recorded in roots_.
  uint32_t root(const std::string& table) { return roots_.at(table); }

  // This writes the encoded record straight into the table's tree under the given key, bypassing
  // the engine. A failed ASSERT here returns only from this helper.
  void put(const std::string& table, int64_t key, const std::vector<Value>& values) {
    auto r = store_->tree(root(table)).insert(key, vmn::store::codec::encode_record(values));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // This stores bytes as given, for records the codec did not produce.
  void put_raw(const std::string& table, int64_t key, std::vector<uint8_t> bytes) {
    auto r = store_->tree(root(table)).insert(key, bytes);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // The helper parses, rejects anything but a SELECT, plans with positional and named parameters,
  // then executes with empty TableCaches, so no cached index is handed in.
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
    // Failures become "error: " text, so tests compare a single string either way.
    if (!r) return "error: " + r.error().to_string();
    return show(*r);
  }

};

}  // namespace vmn::engine::testing
