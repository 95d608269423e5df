// Shared shapes of the engine classes' members: entry functions generated
// from a signature, for members whose engine side is not built yet, and the
// row_factory attribute of Connection and RawConn.
#pragma once

#include "classes.hpp"

namespace vmn::engine_py {

// A fast-call method that parses its arguments, borrows `self` and reports
// that the member is not available yet.
template <class Fields, py::TypeCell& (*Cell)(), const py::Signature* Sig, bool Exclusive>
PyObject* pending_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::trampoline([&]() -> py::Result<py::Ref> {
    std::vector<PyObject*> a(Sig->size());
    VMN_TRY(Sig->parse(args, nargs, kwnames, a));
    if constexpr (Exclusive) {
      auto me = VMN_TRY(py::borrow_mut<Fields>(Cell(), self));
      return not_built(Py_TYPE(self)->tp_name);
    } else {
      auto me = VMN_TRY(py::borrow_shared<Fields>(Cell(), self));
      return not_built(Py_TYPE(self)->tp_name);
    }
  });
}

template <class Fields, py::TypeCell& (*Cell)(), bool Exclusive>
PyObject* pending_noargs(PyObject* self, PyObject*) {
  return py::trampoline([&]() -> py::Result<py::Ref> {
    if constexpr (Exclusive) {
      auto me = VMN_TRY(py::borrow_mut<Fields>(Cell(), self));
      return not_built(Py_TYPE(self)->tp_name);
    } else {
      auto me = VMN_TRY(py::borrow_shared<Fields>(Cell(), self));
      return not_built(Py_TYPE(self)->tp_name);
    }
  });
}

template <class Fields, py::TypeCell& (*Cell)()>
PyObject* pending_getter(PyObject* self, void*) {
  return py::trampoline([&]() -> py::Result<py::Ref> {
    auto me = VMN_TRY(py::borrow_shared<Fields>(Cell(), self));
    return not_built(Py_TYPE(self)->tp_name);
  });
}

// row_factory: read with a shared borrow, assigned with the exclusive one;
// None empties the field; deleting is refused before any borrow.
template <class Fields, py::TypeCell& (*Cell)()>
PyObject* get_row_factory(PyObject* self, void*) {
  return py::trampoline([&]() -> py::Result<py::Ref> {
    auto me = VMN_TRY(py::borrow_shared<Fields>(Cell(), self));
    return me->row_factory ? me->row_factory.clone() : py::none();
  });
}

template <class Fields, py::TypeCell& (*Cell)()>
int set_row_factory(PyObject* self, PyObject* value, void*) {
  return py::trampoline_value<int>(-1, [&]() -> py::Result<int> {
    if (!value) return py::fail(PyExc_AttributeError, "can't delete attribute");
    auto me = VMN_TRY(py::borrow_mut<Fields>(Cell(), self));
    me->row_factory = value == Py_None ? py::Ref() : py::Ref::borrow(value);
    return 0;
  });
}

#define VMN_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

}  // namespace vmn::engine_py
