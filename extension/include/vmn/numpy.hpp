// NumPy C API for the binding layer. Include this (not numpy headers directly)
// in every translation unit that touches arrays: the API table is shared by
// the whole extension through one symbol.
#pragma once

#include "vmn/py.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL VMN_NUMPY_ARRAY_API
#ifndef VMN_NUMPY_IMPL
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <memory>

namespace vmn::py {

namespace detail {
template <class T>
void free_vector_capsule(PyObject* cap) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(cap, "vmn.vector"));
}
template <class T> constexpr int npy_type();
template <> constexpr int npy_type<float>() { return NPY_FLOAT32; }
template <> constexpr int npy_type<double>() { return NPY_FLOAT64; }
template <> constexpr int npy_type<int64_t>() { return NPY_INT64; }
template <> constexpr int npy_type<uint64_t>() { return NPY_UINT64; }
template <> constexpr int npy_type<int32_t>() { return NPY_INT32; }
template <> constexpr int npy_type<uint8_t>() { return NPY_UINT8; }
}  // namespace detail

// A new C-contiguous array that takes ownership of `data` without copying.
// The product of `shape` must equal data.size().
template <class T>
Result<Ref> array_from_vector(std::vector<T>&& data, std::span<const npy_intp> shape) {
  VMN_TRY(numpy_ready());
  auto owned = std::make_unique<std::vector<T>>(std::move(data));
  Ref arr = VMN_TRY(checked(PyArray_SimpleNewFromData(
      static_cast<int>(shape.size()), const_cast<npy_intp*>(shape.data()),
      detail::npy_type<T>(), owned->data())));
  Ref cap = VMN_TRY(checked(PyCapsule_New(owned.get(), "vmn.vector", detail::free_vector_capsule<T>)));
  owned.release();  // the capsule owns it now
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), cap.release()) < 0)
    return fetched();
  return arr;
}

template <class T>
Result<Ref> array_from_vector(std::vector<T>&& data, std::initializer_list<npy_intp> shape) {
  return array_from_vector<T>(std::move(data), std::span<const npy_intp>(shape.begin(), shape.size()));
}

}  // namespace vmn::py
