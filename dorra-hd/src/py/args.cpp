// Conversions of the hd functions' arguments.
//
// Lists are walked by index with the length re-read on every step and each
// item held by a strong reference while it converts: an item's __index__
// runs Python code that may shrink or clear the list under us.
#include "args.hpp"

#include <algorithm>

namespace vmn::hd::py {
namespace {

using vmn::py::Error;

std::unexpected<Error> out_of_range() {
  return vmn::py::fail(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// An integer through the index protocol, as a C long, then range-checked.
Result<long> bounded_int(PyObject* o, long max) {
  int64_t v = VMN_TRY(vmn::py::to_i64(o));
  if (v < 0 || v > max) return out_of_range();
  return static_cast<long>(v);
}

template <class F>
Status for_each_list_item(PyObject* list, F&& f) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    VMN_TRY(f(item.get()));
  }
  return {};
}

// A generic sequence of small integers, element by element.
Result<std::vector<uint8_t>> byte_sequence(PyObject* o) {
  if (PyBytes_Check(o)) {
    auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    return std::vector<uint8_t>(p, p + PyBytes_GET_SIZE(o));
  }
  if (PyByteArray_Check(o)) {
    auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
    return std::vector<uint8_t>(p, p + PyByteArray_GET_SIZE(o));
  }
  std::vector<uint8_t> out;
  // The length only sizes the buffer; a bogus huge __len__ must not.
  Py_ssize_t hint = PyObject_LengthHint(o, 0);
  if (hint < 0) return vmn::py::fetched();
  out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(hint, 1 << 16)));
  Ref it = VMN_TRY(vmn::py::checked(PyObject_GetIter(o)));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    out.push_back(static_cast<uint8_t>(VMN_TRY(bounded_int(item.get(), 255))));
  }
  if (PyErr_Occurred()) return vmn::py::fetched();
  return out;
}

}  // namespace

Result<PyObject*> list_arg(const char* name, PyObject* o) {
  if (!PyList_Check(o))
    return std::unexpected(vmn::py::arg_error(name, vmn::py::conversion_error(o, "PyList")));
  return o;
}

Result<std::span<const uint8_t>> code_arg(const char* name, PyObject* o) {
  if (!PyBytes_Check(o))
    return std::unexpected(vmn::py::arg_error(name, vmn::py::conversion_error(o, "PyBytes")));
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)),
                                  static_cast<size_t>(PyBytes_GET_SIZE(o)));
}

Result<int64_t> shift_arg(const char* name, PyObject* o) {
  return vmn::py::arg(name, o, vmn::py::to_i64);
}

Result<uint64_t> bit_count_arg(const char* name, PyObject* o) {
  return vmn::py::arg(name, o, vmn::py::to_u64);
}

Result<std::vector<uint16_t>> index_items(PyObject* list) {
  std::vector<uint16_t> out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
  VMN_TRY(for_each_list_item(list, [&](PyObject* item) -> Status {
    out.push_back(static_cast<uint16_t>(VMN_TRY(bounded_int(item, 65535))));
    return {};
  }));
  return out;
}

Result<std::vector<std::vector<uint16_t>>> index_list_items(PyObject* list) {
  std::vector<std::vector<uint16_t>> out;
  VMN_TRY(for_each_list_item(list, [&](PyObject* item) -> Status {
    if (!PyList_Check(item)) return std::unexpected(vmn::py::conversion_error(item, "PyList"));
    out.push_back(VMN_TRY(index_items(item)));
    return {};
  }));
  return out;
}

Result<std::vector<std::vector<uint8_t>>> code_items(PyObject* list) {
  std::vector<std::vector<uint8_t>> out;
  VMN_TRY(for_each_list_item(list, [&](PyObject* item) -> Status {
    if (PyUnicode_Check(item))
      return vmn::py::fail(PyExc_TypeError, "a str cannot be extracted as a sequence of integers");
    if (!PySequence_Check(item))
      return std::unexpected(vmn::py::conversion_error(item, "Sequence"));
    out.push_back(VMN_TRY(byte_sequence(item)));
    return {};
  }));
  return out;
}

Result<Ref> index_list_result(std::span<const uint16_t> v) {
  Ref list = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* x = PyLong_FromUnsignedLong(v[i]);
    if (!x) return vmn::py::fetched();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), x);
  }
  return list;
}

vmn::py::Error value_error(const HdError& e) {
  return vmn::py::Error::make(PyExc_ValueError, e.message());
}

}  // namespace vmn::hd::py
