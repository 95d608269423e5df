// Shared shapes of the engine classes' members: the index readiness
// questions and the row_factory attribute of Connection and RawConn.
#pragma once

#include "classes.hpp"

namespace vmn::engine::py {

// Whether `inner` holds a built id index (Id) or column index for `table`,
// matched byte for byte. Waits for the mutex with the interpreter lock held:
// a statement holding it gives it back before it takes the interpreter lock
// again.
template <bool Id>
bool index_built(const engine::SharedConnection& inner, const std::string& table) {
  return inner.with([&](engine::BackingConnection& c) {
    if constexpr (Id) {
      auto it = c.id_indexes.find(table);
      return it != c.id_indexes.end() && it->second.built;
    } else {
      auto it = c.col_indexes.find(table);
      return it != c.col_indexes.end() && it->second.built;
    }
  });
}

// row_factory: read with a shared borrow, assigned with the exclusive one;
// None empties the field; deleting is refused before any borrow.
template <class Fields, vmn::py::TypeCell& (*Cell)()>
PyObject* get_row_factory(PyObject* self, void*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<Fields>(Cell(), self));
    return me->row_factory ? me->row_factory.clone() : vmn::py::none();
  });
}

template <class Fields, vmn::py::TypeCell& (*Cell)()>
int set_row_factory(PyObject* self, PyObject* value, void*) {
  return vmn::py::trampoline_value<int>(-1, [&]() -> vmn::py::Result<int> {
    if (!value) return vmn::py::fail(PyExc_AttributeError, "can't delete attribute");
    auto me = VMN_TRY(vmn::py::borrow_mut<Fields>(Cell(), self));
    me->row_factory = value == Py_None ? vmn::py::Ref() : vmn::py::Ref::borrow(value);
    return 0;
  });
}

#define VMN_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

}  // namespace vmn::engine::py
