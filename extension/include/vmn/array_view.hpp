// Read-only views of NumPy array arguments.
//
// `array_view` checks that an argument is an ndarray of one element type
// (either byte order), and the view copies its elements out in logical
// C order whatever the array's strides, alignment or byte order, so callers
// never index raw array memory themselves.
//
// Thread-safety: needs the interpreter lock (the view borrows the argument,
// which the caller keeps alive for the call).
#pragma once

#include <cstddef>
#include <string_view>

#include "vmn/numpy.hpp"

namespace vmn::py {

class ArrayView {
 public:
  explicit ArrayView(PyArrayObject* arr) : arr_(arr) {}
  int ndim() const { return PyArray_NDIM(arr_); }
  npy_intp extent(int axis) const { return PyArray_DIM(arr_, axis); }
  // The number of elements (NumPy keeps it within npy_intp).
  size_t size() const { return static_cast<size_t>(PyArray_SIZE(arr_)); }
  // Copies every element, in logical C order and native byte order, to
  // `out`, which has room for size() elements.
  void copy_to(void* out) const;

 private:
  PyArrayObject* arr_;  // borrowed
};

// `o` as an array of `type_num` (NPY_FLOAT32, NPY_INT64, ...). TypeError when
// it is not an ndarray or has another element type; `type_name` names the
// wanted type in the message ("float32").
Result<ArrayView> array_view(PyObject* o, int type_num, std::string_view type_name);

}  // namespace vmn::py
