// vorn_mcp_native.engine.Cursor
#include "members.hpp"

namespace vmn::engine_py {

namespace {

using F = CursorFields;
constexpr auto T = cursor_type;
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

const py::Signature kExecute{"Cursor.execute", {"sql", "params="}};
const py::Signature kExecutemany{"Cursor.executemany", {"sql", "seq_of_params"}};
const py::Signature kFetchmany{"Cursor.fetchmany", {"size"}};

PyObject* iter_self(PyObject* self) {
  return py::trampoline([&]() -> py::Result<py::Ref> {
    auto me = VMN_TRY(py::borrow_shared<F>(T(), self));
    return py::Ref::borrow(self);
  });
}

PyObject* next_row(PyObject* self) {
  return py::trampoline([&]() -> py::Result<py::Ref> {
    auto me = VMN_TRY(py::borrow_mut<F>(T(), self));
    return not_built("Cursor.__next__");
  });
}

PyMethodDef kMethods[] = {
    {"execute", VMN_FASTCALL((pending_method<F, T, &kExecute, true>)), kFast,
     "execute($self, sql, params=None)\n--\n\nExecute one statement on this cursor's connection."},
    {"executemany", VMN_FASTCALL((pending_method<F, T, &kExecutemany, true>)), kFast,
     "executemany($self, sql, seq_of_params)\n--\n\nExecute one statement once per parameter row."},
    {"fetchone", pending_noargs<F, T, true>, METH_NOARGS,
     "fetchone($self)\n--\n\nThe next row, or None when the result is exhausted."},
    {"fetchall", pending_noargs<F, T, true>, METH_NOARGS,
     "fetchall($self)\n--\n\nAll remaining rows as a list."},
    {"fetchmany", VMN_FASTCALL((pending_method<F, T, &kFetchmany, true>)), kFast,
     "fetchmany($self, size)\n--\n\nUp to `size` of the remaining rows as a list."},
    {"close", pending_noargs<F, T, true>, METH_NOARGS,
     "close($self)\n--\n\nGive up this cursor's reference to the connection; safe to call twice."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"description", pending_getter<F, T>, nullptr, "Column descriptions of the last result.", nullptr},
    {"rowcount", pending_getter<F, T>, nullptr, "Rows affected by the last write, or -1.", nullptr},
    {"lastrowid", pending_getter<F, T>, nullptr, "The label assigned by the last INSERT, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::ClassSpec spec() {
  return {"vorn_mcp_native.engine.Cursor",
          "A DB-API cursor over a materialised result set.\n\n"
          "It holds a counted reference to the shared backing connection in an optional field so\n"
          "that close() drops it at once rather than when the object is finalised.",
          sizeof(py::Object<F>), kMethods, kGetSet,
          {{Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc_object<F>)},
           {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
           {Py_tp_iternext, reinterpret_cast<void*>(next_row)}}};
}

}  // namespace

py::TypeCell& cursor_type() {
  static py::TypeCell cell(spec);
  return cell;
}

}  // namespace vmn::engine_py
