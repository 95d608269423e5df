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
#include <span>
#include <vector>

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
template <class T> constexpr const char* npy_name();
template <> constexpr const char* npy_name<float>() { return "float32"; }
template <> constexpr const char* npy_name<double>() { return "float64"; }
template <> constexpr const char* npy_name<int64_t>() { return "int64"; }
template <> constexpr const char* npy_name<uint64_t>() { return "uint64"; }
template <> constexpr const char* npy_name<int32_t>() { return "int32"; }
template <> constexpr const char* npy_name<uint8_t>() { return "uint8"; }
Error array1_conversion_error(PyObject* o, const char* dtype);
}  // namespace detail

// TypeError "The given array is not contiguous".
Error not_contiguous_error();

// A read-only borrow of a one-dimensional NumPy array (or subclass) whose
// dtype is T in native byte order. Holds a strong reference to the array for
// its lifetime and never writes to it. Needs the interpreter lock; copy the
// data (`to_vector`) before releasing the lock when another Python thread
// could change the array meanwhile.
template <class T>
class Array1 {
 public:
  size_t size() const { return static_cast<size_t>(PyArray_DIM(arr(), 0)); }
  // C- or Fortran-contiguous as NumPy's flags say (always true for size <= 1).
  bool contiguous() const {
    return PyArray_IS_C_CONTIGUOUS(arr()) || PyArray_IS_F_CONTIGUOUS(arr());
  }
  // The elements of a contiguous array; TypeError "The given array is not
  // contiguous" otherwise. Safe on unaligned data.
  Result<std::vector<T>> to_vector() const {
    if (!contiguous()) return std::unexpected(not_contiguous_error());
    if (size() == 0) return std::vector<T>();
    if (PyArray_ISALIGNED(arr())) {  // copied straight in, without zeroing the vector first
      const T* first = static_cast<const T*>(PyArray_DATA(arr()));
      return std::vector<T>(first, first + size());
    }
    std::vector<T> out(size());
    std::memcpy(out.data(), PyArray_DATA(arr()), out.size() * sizeof(T));
    return out;
  }
  // A view of a contiguous, aligned array, valid while this borrow lives and
  // the array is not resized. TypeError when not contiguous, ValueError when
  // the data is not aligned for T (an array made over a foreign buffer).
  Result<std::span<const T>> span() const {
    if (!contiguous()) return std::unexpected(not_contiguous_error());
    if (size() == 0) return std::span<const T>();
    if (!PyArray_ISALIGNED(arr())) return fail(PyExc_ValueError, "array data is not aligned");
    return std::span<const T>(static_cast<const T*>(PyArray_DATA(arr())), size());
  }
  PyObject* object() const { return ref_.get(); }

  static Result<Array1> from(PyObject* o) {
    VMN_TRY(numpy_ready());
    if (!PyArray_Check(o)) return std::unexpected(detail::array1_conversion_error(o, detail::npy_name<T>()));
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    PyArray_Descr* want = PyArray_DescrFromType(detail::npy_type<T>());
    bool same = want && PyArray_EquivTypes(PyArray_DESCR(a), want);
    Py_XDECREF(want);
    if (PyArray_NDIM(a) != 1 || !same)
      return std::unexpected(detail::array1_conversion_error(o, detail::npy_name<T>()));
    return Array1(Ref::borrow(o));
  }

 private:
  explicit Array1(Ref r) : ref_(std::move(r)) {}
  PyArrayObject* arr() const { return reinterpret_cast<PyArrayObject*>(ref_.get()); }
  Ref ref_;
};

// Converts an argument to a one-dimensional array of T; anything else (a list,
// another dtype, another number of dimensions) is a TypeError naming the
// expected kind, ready for `arg` to prefix with the parameter name.
template <class T>
Result<Array1<T>> to_array1(PyObject* o) {
  return Array1<T>::from(o);
}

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
