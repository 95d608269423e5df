// vorn_mcp_native.engine.RawConn: the auto-commit adapter of the host's
// direct-access path. It answers `PRAGMA query_only` from a flag of its own
// and refuses writes while that flag is on, without reaching the connection;
// everything else runs on the shared connection and comes back as a Cursor.
#include "members.hpp"

namespace vmn::engine::py {

namespace {

using F = RawConnFields;
constexpr auto T = raw_conn_type;
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

const vmn::py::Signature kExecute{"RawConn.execute", {"sql", "params="}};

PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    PyObject* a[2];
    VMN_TRY(kExecute.parse(args, nargs, kwnames, a));
    // Exclusive for the whole call: the flag is read and written only here.
    auto me = VMN_TRY(vmn::py::borrow_mut<F>(T(), self));
    std::string sql = VMN_TRY(vmn::py::arg("sql", a[0], vmn::py::to_string));
    // The handle that the new cursor will own; a refused or failed
    // statement just gives it up.
    engine::SharedConnection conn = *VMN_TRY(open_inner(*me));
    using K = engine::conn::PrecheckOutcome::Kind;
    engine::conn::PrecheckOutcome pre = engine::conn::raw_precheck(me->query_only, sql);
    engine::ExecResult result;
    switch (pre.kind) {
      case K::QueryOnlySet:
        result = engine::ExecResult::empty();
        break;
      case K::QueryOnlyRead:
        result = engine::ExecResult::query_only_row(me->query_only);
        break;
      case K::ReadOnlyWrite:
        // Refused before the parameters are looked at: a read-only caller
        // learns that it may not write, not that its parameters were bad.
        return std::unexpected(engine_error_to_pyerr(
            engine::EngineError::operational(std::string(engine::conn::kReadonlyMessage))));
      case K::PassOn:
        result = VMN_TRY(run_execute(conn, pre.text, a[1]));
        break;
    }
    return new_cursor_object(std::move(result), std::move(conn));
  });
}

PyObject* commit(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    return vmn::py::none();
  });
}

// refresh gives the interpreter lock up before it waits for the connection
// mutex; the call's own handle keeps the backing connection for that span
// whatever the Python holders do meanwhile.
PyObject* refresh(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_mut<F>(T(), self));
    const engine::SharedConnection inner = *VMN_TRY(open_inner(*me));
    engine::Result<bool> moved = vmn::py::allow_threads(
        [&] { return inner.with([](engine::BackingConnection& c) { return c.refresh_read_view(); }); });
    if (!moved) return std::unexpected(engine_error_to_pyerr(std::move(moved.error())));
    return vmn::py::from_bool(*moved);
  });
}

PyObject* close(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_mut<F>(T(), self));
    release(me->inner);
    return vmn::py::none();
  });
}

PyMethodDef kMethods[] = {
    {"execute", VMN_FASTCALL(execute), kFast,
     "execute($self, sql, params=None)\n--\n\n"
     "Run one statement with auto-commit semantics and return a new Cursor.\n\n"
     "`PRAGMA query_only` reads or flips this adapter's own read-only flag; a write while that\n"
     "flag is on raises the read-only error; everything else goes to the shared connection."},
    {"commit", commit, METH_NOARGS, "commit($self)\n--\n\nNo-op: each execute already committed."},
    {"refresh", refresh, METH_NOARGS,
     "refresh($self)\n--\n\n"
     "Re-arm the backing read-only connection to the newest committed snapshot in place: the\n"
     "fresh-read path that replaces closing and reopening. Unchanged tables keep their adopted\n"
     "indexes; changed tables re-adopt the index pair the writer published at the new generation.\n"
     "Returns True when the visible snapshot moved; raises on a read-write backing connection."},
    {"col_index_ready", VMN_FASTCALL((index_ready<F, false>)), kFast,
     "col_index_ready($self, table)\n--\n\n"
     "Whether the backing connection holds a built column index for `table`."},
    {"id_index_ready", VMN_FASTCALL((index_ready<F, true>)), kFast,
     "id_index_ready($self, table)\n--\n\n"
     "Whether the backing connection holds a built id index for `table`."},
    {"cells_visited_count", cells_visited_count<F>, METH_NOARGS,
     "cells_visited_count($self)\n--\n\n"
     "Leaf cells visited by this connection's store since the last reset."},
    {"publish_read_models", publish_read_models<F>, METH_NOARGS,
     "publish_read_models($self)\n--\n\n"
     "For writers only: build where needed and publish the read models of every table with a\n"
     "column index, so that reader connections adopt them at once."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Drop this adapter's own reference to the shared connection, so that the shared count falls\n"
     "at once. When this adapter is the last live holder, the store file and its lock are released\n"
     "now; otherwise a remaining holder's close or deallocation releases them."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"row_factory", get_row_factory<F>, set_row_factory<F>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

vmn::py::ClassSpec spec() {
  return {"vorn_mcp_native.engine.RawConn",
          "The auto-commit raw-access adapter, the direct path used when the host's daemon is down.\n\n"
          "It holds a counted reference to the shared backing connection so that close() drops it at once.",
          sizeof(vmn::py::Object<F>), kMethods, kGetSet,
          {{Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc<F>)}}};
}

}  // namespace

vmn::py::TypeCell& raw_conn_type() {
  static vmn::py::TypeCell cell(spec);
  return cell;
}

}  // namespace vmn::engine::py
