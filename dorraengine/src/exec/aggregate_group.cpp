// GROUP BY and HAVING.
//
// The table is streamed once through the store's full scan; each row's
// group column is rendered into a key text (kind tag and raw bytes, so Int 5,
// Float 5.0 and Text '5' are three groups, -0.0 is apart from 0.0, and all
// NaNs are one group). Only the first row of each group is kept.
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "exec/aggregate.hpp"
#include "exec/sort.hpp"

namespace vmn::engine::exec {

namespace {

struct Group {
  IndexKey key;
  std::vector<Value> first_values;  // the first row's columns
  int64_t first_rowkey = 0;
  int64_t count = 0;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

void append_raw(std::string& out, uint64_t bits) {
  char raw[8];
  std::memcpy(raw, &bits, 8);
  out.append(raw, 8);
}

void render_key(const Value& v, std::string& out) {
  out.clear();
  switch (v.kind()) {
    case Value::Kind::Null:
      out.push_back('n');
      break;
    case Value::Kind::Int:
      out.push_back('i');
      append_raw(out, static_cast<uint64_t>(v.as_int()));
      break;
    case Value::Kind::Float: {
      double d = v.as_float();
      out.push_back('f');
      append_raw(out, std::isnan(d) ? 0x7ff8000000000000ull : std::bit_cast<uint64_t>(d));
      break;
    }
    case Value::Kind::Text:
      out.push_back('t');
      out.append(v.as_text());
      break;
    case Value::Kind::Blob:
      out.push_back('b');
      out.append(reinterpret_cast<const char*>(v.as_blob().data()), v.as_blob().size());
      break;
  }
}

EngineError ungroupable() {
  return EngineError::operational(
      "GROUP BY supports only plain columns and COUNT(*) in the select list");
}

}  // namespace

Result<std::vector<GroupedItem>> grouped_items(const Plan& plan, const Columns& columns) {
  if (!plan.grouped_items.empty()) return plan.grouped_items;
  std::vector<GroupedItem> items;
  if (plan.aggregate_func) {
    if (*plan.aggregate_func != "count") return std::unexpected(ungroupable());
    items.push_back({"count", plan.aggregate_alias.value_or("COUNT(*)"), ""});
    return items;
  }
  if (!plan.projections.empty()) {
    for (const Projection& p : plan.projections) {
      const auto* col = p.expr.as<ColumnExpr>();
      if (!col) return std::unexpected(ungroupable());
      items.push_back({"col", p.output_name, col->name});
    }
    return items;
  }
  const std::vector<std::string>& names = selects_all(plan.columns) ? columns : plan.columns;
  for (const std::string& name : names) items.push_back({"col", name, name});
  return items;
}

Result<QueryResult> group_rows(const Plan& plan, const std::vector<GroupedItem>& items,
                               Store& store, uint32_t root, const Columns& columns,
                               const Expr* where, std::optional<int64_t> limit,
                               std::optional<int64_t> offset) {
  FieldRef group_ref = resolve_field(columns, plan.group_by.value_or(""));
  ScanSpec spec;
  spec.full = true;
  spec.first.assign(columns.size(), false);
  spec.rest.assign(columns.size(), true);
  spec.where = where;

  std::vector<Group> groups;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> index;
  std::string key_text;
  auto scanned = stream_rows(store, root, columns, spec, [&](ScanRow& row) -> Result<bool> {
    // Texts and blobs are keyed by their stored bytes, so a row of a known
    // group costs no decoded value; numbers go by their decoded value,
    // which one number stored in several widths shares.
    int64_t serial = 0;
    std::span<const uint8_t> body;
    const bool field = group_ref.kind == FieldRef::Kind::Field;
    if (field && row.raw(group_ref.index, serial, body) && serial >= 12) {
      key_text.assign(1, (serial & 1) ? 'b' : 't');
      key_text.append(reinterpret_cast<const char*>(body.data()), body.size());
    } else {
      render_key(field ? row.decoded(group_ref.index) : row.get(group_ref), key_text);
    }
    if (auto it = index.find(std::string_view(key_text)); it != index.end()) {
      ++groups[it->second].count;
      return true;
    }
    auto whole = row.take_values();
    if (!whole) return std::unexpected(std::move(whole).error());
    Value v = field ? (*whole)[group_ref.index] : row.get(group_ref);
    index.emplace(key_text, groups.size());
    groups.push_back({sort_key_of(v), std::move(*whole), row.key(), 1});
    return true;
  });
  if (!scanned) return std::unexpected(std::move(scanned).error());

  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return compare_index_keys(a.key, b.key) == Ordering::Less;
  });

  QueryResult result;
  for (const GroupedItem& item : items) result.columns.push_back(item.output_name);
  std::vector<FieldRef> sources;
  for (const GroupedItem& item : items) sources.push_back(resolve_field(columns, item.column));
  std::vector<std::pair<NamedRow, int64_t>> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    NamedRow row;
    row.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      Value v;
      if (items[i].role == "count") {
        v = Value::integer(g.count);
      } else if (sources[i].kind == FieldRef::Kind::Field) {
        v = g.first_values[sources[i].index];
      } else if (sources[i].kind == FieldRef::Kind::RowKey) {
        v = Value::integer(g.first_rowkey);
      }
      row.emplace_back(items[i].output_name, std::move(v));
    }
    out.emplace_back(std::move(row), g.count);
  }
  if (plan.having_op && plan.having_count) retain_having(out, *plan.having_op, *plan.having_count);

  std::vector<NamedRow> rows;
  rows.reserve(out.size());
  for (auto& [row, count] : out) rows.push_back(std::move(row));
  if (plan.order_first) sort_named_rows(rows, *plan.order_first, plan.order_second);
  if (limit && *limit == 0) return result;
  slice_rows(rows, offset, limit);
  result.rows = std::move(rows);
  return result;
}

}  // namespace vmn::engine::exec
