// The working row and the conversions of an evaluation result.
#include "vmn/engine/eval.hpp"

namespace vmn::engine {

void RowMap::set(std::string name, Value value) {
  if (auto it = positions_.find(std::string_view(name)); it != positions_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  positions_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::move(value));
}

void RowMap::set(std::string_view name, Value value) {
  if (auto it = positions_.find(name); it != positions_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  set(std::string(name), std::move(value));
}

const Value* RowMap::find(std::string_view name) const {
  auto it = positions_.find(name);
  return it == positions_.end() ? nullptr : &entries_[it->second].second;
}

namespace {

Value truth_to_value(Truth t) {
  switch (t) {
    case Truth::True:
      return Value::integer(1);
    case Truth::False:
      return Value::integer(0);
    case Truth::Unknown:
      break;
  }
  return Value::null();
}

}  // namespace

Value EvalResult::into_value() && {
  if (is_truth()) return truth_to_value(truth_value());
  return std::move(std::get<0>(rep_));
}

Value EvalResult::into_value() const& {
  if (is_truth()) return truth_to_value(truth_value());
  return value();
}

namespace eval {

void row_set(RowMap& row, std::string name, Value value) { row.set(std::move(name), std::move(value)); }

void row_set(RowMap& row, std::string_view name, Value value) { row.set(name, std::move(value)); }

RowMap row_from_record(std::vector<std::pair<std::string, Value>> pairs) {
  RowMap row;
  row.reserve(pairs.size());
  for (auto& [name, value] : pairs) row.set(std::move(name), std::move(value));
  return row;
}

const Value* row_lookup(const RowMap& row, std::string_view name) { return row.find(name); }

Value row_get(const RowMap& row, std::string_view name) {
  const Value* v = row.find(name);
  return v ? *v : Value::null();
}

}  // namespace eval
}  // namespace vmn::engine
