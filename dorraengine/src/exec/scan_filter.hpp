// Deciding a WHERE clause from a record's stored bytes, before its values
// are built.
//
// A conjunct of the WHERE's top-level AND chain of the form `column op
// literal` (or `literal op column`), op one of = == != <> < <= > >=, is
// decided straight from the column's field: its serial type and body bytes,
// compared in place, with the evaluator's rules (NULL is Unknown, a column's
// text against a numeric literal compares with the literal's text, numbers
// across Int and Float exactly). A row for which such a conjunct is not True
// cannot pass the AND and is rejected without evaluating the WHERE; when
// every conjunct is such a term and all are True, the row passes without it.
// Anything the filter cannot decide exactly (blob fields, other shapes) is
// left to the evaluator.
//
// Thread-safety: immutable after construction; borrows nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exec/scan_record.hpp"
#include <optional>

#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine::exec {

class FieldFilter {
 public:
  enum class Verdict : uint8_t { Reject, Accept, Evaluate };

  FieldFilter() = default;
  // `columns` are the table's columns in declared order (a name's field
  // position); `rowkey` says whether the working row maps "_rowkey" to the
  // row key, in which case no term reads that name.
  FieldFilter(const std::vector<std::string>& columns, const Expr& where, bool rowkey);

  bool empty() const { return terms_.empty(); }
  // The verdict on a record whose fields were verified.
  Verdict decide(const RecordFields& fields) const;

 private:
  enum class Op : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
  struct Term {
    size_t field = 0;
    Op op = Op::Eq;
    std::string op_text;      // as the evaluator receives it
    bool literal_left = false;
    Value literal;
    // The text a text field is compared with: the literal's own text, or
    // the text of a numeric literal.
    std::string text;
    bool text_comparable = false;
  };
  // True, False, Unknown, or none when undecided.
  static std::optional<Truth> decide_term(const Term& t, const RecordFields& fields);
  // Whether `op` holds between two sides in order `o`.
  static Truth truth_of(Op op, Ordering o);

  std::vector<Term> terms_;
  bool complete_ = false;  // every conjunct is a term
};

}  // namespace vmn::engine::exec
