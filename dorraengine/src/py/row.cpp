// vorn_mcp_native.engine.Row
#include "members.hpp"

namespace vmn::engine_py {

namespace {

using F = RowFields;
constexpr auto T = row_type;

PyObject* subscript(PyObject* self, PyObject* key) {
  return py::trampoline([&]() -> py::Result<py::Ref> {
    auto me = VMN_TRY(py::borrow_shared<F>(T(), self));
    return not_built("Row.__getitem__");
  });
}

Py_ssize_t length(PyObject* self) {
  return py::trampoline_value<Py_ssize_t>(-1, [&]() -> py::Result<Py_ssize_t> {
    auto me = VMN_TRY(py::borrow_shared<F>(T(), self));
    return std::unexpected(not_built("Row.__len__").error());
  });
}

PyObject* iter(PyObject* self) {
  return py::trampoline([&]() -> py::Result<py::Ref> {
    auto me = VMN_TRY(py::borrow_shared<F>(T(), self));
    return not_built("Row.__iter__");
  });
}

PyMethodDef kMethods[] = {
    {"keys", pending_noargs<F, T, false>, METH_NOARGS,
     "keys($self)\n--\n\nThe column names of this row, in order."},
    {nullptr, nullptr, 0, nullptr},
};

py::ClassSpec spec() {
  return {"vorn_mcp_native.engine.Row",
          "A result row that can be read like a mapping by column name and also by position.",
          sizeof(py::Object<F>), kMethods, nullptr,
          {{Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc_object<F>)},
           {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
           {Py_mp_length, reinterpret_cast<void*>(length)},
           {Py_tp_iter, reinterpret_cast<void*>(iter)}}};
}

}  // namespace

py::TypeCell& row_type() {
  static py::TypeCell cell(spec);
  return cell;
}

}  // namespace vmn::engine_py
