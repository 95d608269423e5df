// The members Connection and RawConn share, written once over their field
// types (ConnectionFields, RawConnFields): the closed check, the index
// readiness questions, the store counters, publish_read_models, row_factory
// and deallocation.
#pragma once

#include <string>
#include <type_traits>

#include "classes.hpp"

namespace vmn::engine::py {

#define VMN_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The backing connection of an open holder; a closed one fails with its
// class's closed text.
template <class Fields>
vmn::py::Result<const engine::SharedConnection*> open_inner(const Fields& f) {
  if (!f.inner) return std::unexpected(closed_error(Fields::kClosed));
  return &*f.inner;
}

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

// col_index_ready(table) (Id false) and id_index_ready(table).
template <class Fields, bool Id>
PyObject* index_ready(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const vmn::py::Signature sig{
      (std::string(Fields::kClass) + (Id ? ".id_index_ready" : ".col_index_ready")).c_str(), {"table"}};
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    auto me = VMN_TRY(vmn::py::borrow_shared<Fields>(Fields::type(), self));
    std::string table = VMN_TRY(vmn::py::arg("table", a[0], vmn::py::to_string));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    bool ready = index_built<Id>(*inner, table);
    return vmn::py::from_bool(ready);
  });
}

// Members that read or reset one thing of the backing connection with the
// interpreter lock held while they wait for the mutex; R is void, bool or a
// count.
template <class Fields, class R, class Get>
PyObject* with_conn(PyObject* self, Get get) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<Fields>(Fields::type(), self));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    if constexpr (std::is_void_v<R>) {
      inner->with(get);
      return vmn::py::none();
    } else {
      R value = inner->with(get);
      if constexpr (std::is_same_v<R, bool>) return vmn::py::from_bool(value);
      else return vmn::py::from_u64(value);
    }
  });
}

template <class Fields>
PyObject* cells_visited_count(PyObject* self, PyObject*) {
  return with_conn<Fields, uint64_t>(self,
                                     [](engine::BackingConnection& c) { return c.store->cells_visited_count(); });
}

// Gives the interpreter lock up before it waits for the connection mutex;
// the call's own handle keeps the backing connection for that span whatever
// the Python holders do meanwhile.
template <class Fields>
PyObject* publish_read_models(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<Fields>(Fields::type(), self));
    const engine::SharedConnection inner = *VMN_TRY(open_inner(*me));
    engine::Status done = vmn::py::allow_threads(
        [&] { return inner.with([](engine::BackingConnection& c) { return c.publish_read_models(); }); });
    if (!done) return std::unexpected(engine_error_to_pyerr(std::move(done.error())));
    return vmn::py::none();
  });
}

// row_factory: read with a shared borrow, assigned with the exclusive one;
// None empties the field; deleting is refused before any borrow.
template <class Fields>
PyObject* get_row_factory(PyObject* self, void*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<Fields>(Fields::type(), self));
    return me->row_factory ? me->row_factory.clone() : vmn::py::none();
  });
}

template <class Fields>
int set_row_factory(PyObject* self, PyObject* value, void*) {
  return vmn::py::trampoline_value<int>(-1, [&]() -> vmn::py::Result<int> {
    if (!value) return vmn::py::fail(PyExc_AttributeError, "can't delete attribute");
    auto me = VMN_TRY(vmn::py::borrow_mut<Fields>(Fields::type(), self));
    me->row_factory = value == Py_None ? vmn::py::Ref() : vmn::py::Ref::borrow(value);
    return 0;
  });
}

// Deallocation gives up the holder's handle (the last one closes the store)
// and frees the object.
template <class Fields>
void holder_dealloc(PyObject* self) {
  vmn::py::trampoline_dealloc(self, [&] {
    auto* o = reinterpret_cast<vmn::py::Object<Fields>*>(self);
    release(o->native.inner);
    o->native.~Fields();
  });
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

}  // namespace vmn::engine::py
