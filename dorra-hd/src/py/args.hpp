// Argument kinds of the hd functions: kind checks (step one, errors carry
// the "argument '<name>': " prefix) and content conversions (step two, no
// prefix), kept apart because every kind is checked before any content is
// converted. All need the interpreter lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vmn/hd/error.hpp"
#include "vmn/py.hpp"

namespace vmn::hd::py {

using vmn::py::Ref;
using vmn::py::Result;
using vmn::py::Status;

// The object itself when it is a list (or subclass).
Result<PyObject*> list_arg(const char* name, PyObject* o);
// The bytes of a `bytes` object (or subclass), read in place; valid while
// the caller holds the object.
Result<std::span<const uint8_t>> code_arg(const char* name, PyObject* o);
Result<int64_t> shift_arg(const char* name, PyObject* o);
Result<uint64_t> bit_count_arg(const char* name, PyObject* o);

// Items of an index list: integers 0..65535.
Result<std::vector<uint16_t>> index_items(PyObject* list);
// Items of a list of index lists.
Result<std::vector<std::vector<uint16_t>>> index_list_items(PyObject* list);
// Items of a list of codes: any non-str sequence of integers 0..255.
Result<std::vector<std::vector<uint8_t>>> code_items(PyObject* list);

// Results.
Result<Ref> index_list_result(std::span<const uint16_t> v);
// ValueError carrying the error's message.
vmn::py::Error value_error(const HdError& e);

}  // namespace vmn::hd::py
