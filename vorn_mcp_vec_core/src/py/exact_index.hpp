// The Python class ExactIndex (vorn_mcp_native.vec) and its array conversion.
// Thread-safety: everything here needs the interpreter lock.
#pragma once

#include <cstdint>
#include <vector>

#include "vmn/array_view.hpp"
#include "vmn/py.hpp"

namespace vmn::vec::py {

// Rows copied out of a float32 array in logical row-major order.
struct Rows {
  size_t count = 0;
  std::vector<float> data;  // count * dim floats
};

// A 1-D array of length dim is one row; a 2-D array (r, dim) is r rows.
// ValueError for another width or another number of dimensions.
vmn::py::Result<Rows> rows_from_array(const vmn::py::ArrayView& array, uint64_t dim);

// Creates the class (once per process) and adds it to `module`.
vmn::py::Status register_class(PyObject* module);

}  // namespace vmn::vec::py
