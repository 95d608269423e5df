// vorn_mcp_native.engine.RawConn
#include "members.hpp"

namespace vmn::engine_py {

namespace {

using F = RawConnFields;
constexpr auto T = raw_conn_type;
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

const py::Signature kExecute{"RawConn.execute", {"sql", "params="}};
const py::Signature kColReady{"RawConn.col_index_ready", {"table"}};
const py::Signature kIdReady{"RawConn.id_index_ready", {"table"}};

void dealloc(PyObject* self) {
  py::trampoline_dealloc(self, [&] {
    auto* o = reinterpret_cast<py::Object<F>*>(self);
    release(o->native.inner);
    o->native.~F();
  });
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef kMethods[] = {
    {"execute", VMN_FASTCALL((pending_method<F, T, &kExecute, true>)), kFast,
     "execute($self, sql, params=None)\n--\n\nExecute one statement in auto-commit mode and return a Cursor."},
    {"commit", pending_noargs<F, T, false>, METH_NOARGS,
     "commit($self)\n--\n\nNothing to do: every statement commits by itself."},
    {"refresh", pending_noargs<F, T, true>, METH_NOARGS,
     "refresh($self)\n--\n\nMove a read-only snapshot to the newest committed state; True when it moved."},
    {"col_index_ready", VMN_FASTCALL((pending_method<F, T, &kColReady, false>)), kFast,
     "col_index_ready($self, table)\n--\n\nWhether the connection holds a built column index for `table`."},
    {"id_index_ready", VMN_FASTCALL((pending_method<F, T, &kIdReady, false>)), kFast,
     "id_index_ready($self, table)\n--\n\nWhether the connection holds a built id index for `table`."},
    {"cells_visited_count", pending_noargs<F, T, false>, METH_NOARGS,
     "cells_visited_count($self)\n--\n\nLeaf cells visited by the backing store's scans since the last reset."},
    {"publish_read_models", pending_noargs<F, T, false>, METH_NOARGS,
     "publish_read_models($self)\n--\n\nPublish the read models of every column-indexed table (writers only)."},
    {"close", pending_noargs<F, T, true>, METH_NOARGS,
     "close($self)\n--\n\nGive up this adapter's reference to the connection; safe to call twice."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"row_factory", get_row_factory<F, T>, set_row_factory<F, T>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::ClassSpec spec() {
  return {"vorn_mcp_native.engine.RawConn",
          "The auto-commit raw-access adapter, the direct path used when the host's daemon is down.\n\n"
          "It holds a counted reference to the shared backing connection so that close() drops it at once.",
          sizeof(py::Object<F>), kMethods, kGetSet,
          {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)}}};
}

}  // namespace

py::TypeCell& raw_conn_type() {
  static py::TypeCell cell(spec);
  return cell;
}

}  // namespace vmn::engine_py
