// The working row and the conversions of an evaluation result.
#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine {

size_t RowMap::position(std::string_view name) const {
  // A non-empty positions_ means the row has reached kIndexedFrom entries; smaller rows are
  // scanned linearly. A missing name is reported as entries_.size().
  if (!positions_.empty()) {
    auto it = positions_.find(name);
    return it == positions_.end() ? entries_.size() : it->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == name) return i;
  }
  return entries_.size();
}

void RowMap::append(std::string name, Value value) {
  entries_.emplace_back(std::move(name), std::move(value));
  // Reaching the threshold indexes every existing entry at once; each later append then indexes
  // only itself.
  if (entries_.size() == kIndexedFrom) {
    positions_.reserve(2 * kIndexedFrom);
    for (size_t i = 0; i < entries_.size(); ++i) positions_.emplace(entries_[i].first, i);
  } else if (entries_.size() > kIndexedFrom) {
    positions_.emplace(entries_.back().first, entries_.size() - 1);
  }
}

void RowMap::set(std::string name, Value value) {
  const size_t at = position(name);
  // An existing name is overwritten in place and keeps its position; a new name goes to the end,
  // so the order of first setting is the column order.
  if (at < entries_.size()) {
    entries_[at].second = std::move(value);
    return;
  }
  append(std::move(name), std::move(value));
}

void RowMap::set(std::string_view name, Value value) {
  const size_t at = position(name);
  if (at < entries_.size()) {
    entries_[at].second = std::move(value);
    return;
  }
  // The string_view overload copies the name only when it must be appended.
  append(std::string(name), std::move(value));
}

const Value* RowMap::find(std::string_view name) const {
  const size_t at = position(name);
  // The pointer refers into entries_ and is invalidated when a later append makes the vector
  // reallocate.
  return at < entries_.size() ? &entries_[at].second : nullptr;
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
  // The rvalue overload moves the stored Value out, whereas the const& overload copies it.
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
  // Going through set merges repeated names: {("a",1),("a",2)} gives a single entry a=2 at the
  // first position.
  for (auto& [name, value] : pairs) row.set(std::move(name), std::move(value));
  return row;
}

const Value* row_lookup(const RowMap& row, std::string_view name) { return row.find(name); }

Value row_get(const RowMap& row, std::string_view name) {
  const Value* v = row.find(name);
  // A missing column and a stored Null both give Null here; row_lookup tells them apart with
  // nullptr.
  return v ? *v : Value::null();
}

}  // namespace eval
}  // namespace vmn::engine
