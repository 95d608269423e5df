// Strided, byte-order-aware copies out of NumPy arrays.
#include "vmn/array_view.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vmn::py {

namespace {

// Copies one element of `item` bytes, reversing its byte order when `swap` is set; for a 4-byte
// element, dst[0..3] receives src[3], src[2], src[1], src[0].
void copy_element(char* dst, const char* src, size_t item, bool swap) {
  if (!swap) {
    std::memcpy(dst, src, item);
    return;
  }
  for (size_t b = 0; b < item; ++b) dst[b] = src[item - 1 - b];
}

}  // namespace

void ArrayView::copy_to(void* out) const {
  const size_t n = size();
  // An empty array returns before any data pointer is read; with n > 0 every extent is at least 1,
  // so `inner` is positive and the row loop below always advances.
  if (n == 0) return;
  const size_t item = static_cast<size_t>(PyArray_ITEMSIZE(arr_));
  // `swap` is set when the array's byte order is not the native one; each element is then reversed
  // on the way out.
  const bool swap = !PyArray_ISNOTSWAPPED(arr_);
  char* dst = static_cast<char*>(out);
  if (!swap && PyArray_IS_C_CONTIGUOUS(arr_)) {
    std::memcpy(dst, PyArray_DATA(arr_), n * item);
    return;
  }
  const int nd = ndim();
  // A zero-dimensional array holds exactly one element at its data pointer; it must be handled
  // here because the row loop reads shape[nd - 1].
  if (nd == 0) {
    copy_element(dst, static_cast<const char*>(PyArray_DATA(arr_)), item, swap);
    return;
  }
  // Odometer over every axis but the last; the last axis is the inner loop.
  const npy_intp* shape = PyArray_DIMS(arr_);
  const npy_intp* strides = PyArray_STRIDES(arr_);
  const npy_intp inner = shape[nd - 1], inner_stride = strides[nd - 1];
  std::vector<npy_intp> idx(static_cast<size_t>(nd), 0);
  const char* base = static_cast<const char*>(PyArray_DATA(arr_));
  // Each pass copies one row along the last axis. For shape (2, 3), `done` takes the values 0 and
  // 3 and stops at 6.
  for (size_t done = 0; done < n; done += static_cast<size_t>(inner)) {
    const char* src = base;
    // The row's start is the sum of index times stride over the outer axes; strides are signed, so
    // a reversed or broadcast view (stride 0) is still read correctly.
    for (int a = 0; a < nd - 1; ++a) src += idx[a] * strides[a];
    if (!swap && inner_stride == static_cast<npy_intp>(item)) {
      std::memcpy(dst, src, static_cast<size_t>(inner) * item);
      dst += static_cast<size_t>(inner) * item;
    } else {
      for (npy_intp i = 0; i < inner; ++i, dst += item) copy_element(dst, src + i * inner_stride, item, swap);
    }
    // Advances the outer indices like an odometer, carrying into earlier axes. For shape (2, 3,
    // 4), idx[1] goes 0, 1, 2, then resets to 0 and idx[0] increments.
    for (int a = nd - 2; a >= 0; --a) {
      if (++idx[a] < shape[a]) break;
      idx[a] = 0;
    }
  }
}

Result<ArrayView> array_view(PyObject* o, int type_num, std::string_view type_name) {
  VMN_TRY(numpy_ready());
  const std::string target = "PyArray<" + std::string(type_name) + ">";
  if (!PyArray_Check(o)) return std::unexpected(conversion_error(o, target));
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  // Only the type number is compared, so either byte order is accepted; copy_to swaps as needed.
  if (PyArray_DESCR(arr)->type_num != type_num) {
    Ref dtype_str = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
    const char* have = dtype_str ? PyUnicode_AsUTF8(dtype_str.get()) : nullptr;
    // Formatting the dtype can itself fail; that exception is cleared and "?" is shown instead, so
    // the TypeError is raised with no other exception pending.
    if (!have) PyErr_Clear();
    return fail(PyExc_TypeError, std::string("array of dtype ") + (have ? have : "?") +
                                     " cannot be converted to '" + target + "'");
  }
  return ArrayView(arr);
}

}  // namespace vmn::py
