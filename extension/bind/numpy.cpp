// The one translation unit that owns the NumPy C API table.
#define VMN_NUMPY_IMPL
#include "vmn/numpy.hpp"

namespace vmn::py {

static int numpy_init() {
  // On failure the macro returns -1 from this function, with the import error set.
  import_array1(-1);
  return 0;
}

Status numpy_ready() {
  // The flag is set only after a successful import, so a failed import is retried on the next call
  // and its exception is returned each time.
  static bool ready = false;
  if (ready) return {};
  if (numpy_init() < 0) return fetched();
  ready = true;
  return {};
}

Error not_contiguous_error() { return Error::make(PyExc_TypeError, "The given array is not contiguous"); }

namespace detail {
Error array1_conversion_error(PyObject* o, const char* dtype) {
  std::string target = std::string("ndarray[") + dtype + ", ndim=1]";
  // A non-array gets the generic conversion message. An array's message names its real dtype and
  // ndim, e.g. "array of dtype float64 with ndim=2 cannot be converted to 'ndarray[float32,
  // ndim=1]'".
  if (!PyArray_Check(o)) return conversion_error(o, target);
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  Ref dt = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
  const char* have = dt ? PyUnicode_AsUTF8(dt.get()) : nullptr;
  if (!have) PyErr_Clear();
  return Error::make(PyExc_TypeError, std::string("array of dtype ") + (have ? have : "?") + " with ndim=" +
                                          std::to_string(PyArray_NDIM(a)) + " cannot be converted to '" +
                                          target + "'");
}
}  // namespace detail

}  // namespace vmn::py
