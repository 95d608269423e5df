// vorn_mcp_native.engine.Connection
#include <type_traits>

#include "members.hpp"

namespace vmn::engine::py {

namespace {

using F = ConnectionFields;
// T names the type-cell accessor rather than a cell, so each method calls T() to get the
// Connection type against which self is borrowed.
constexpr auto T = connection_type;
// Every argument-taking method here is a fastcall-with-keywords function: it gets a flat argument
// vector plus a tuple of keyword names, which each Signature parses into a fixed array.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// A name ending in "=" is optional; the methods below test its slot for nullptr, which marks an
// omitted argument (embed_dim, read_only, and params for execute).
const vmn::py::Signature kOpen{"Connection.open", {"path", "embed_dim="}};
const vmn::py::Signature kOpenReadOnly{"Connection.open_read_only", {"path", "embed_dim="}};
const vmn::py::Signature kExecute{"Connection.execute", {"sql", "params="}};
const vmn::py::Signature kExecutemany{"Connection.executemany", {"sql", "seq_of_params"}};
const vmn::py::Signature kAdopt{"Connection.adopt_built_indexes", {"snapshot"}};
const vmn::py::Signature kRawConn{"Connection.raw_conn", {"read_only="}};
const vmn::py::Signature kSetHwm{"Connection.set_vec_label_hwm", {"table", "value"}};
const vmn::py::Signature kExit{"Connection.__exit__", {"exc_type", "_exc_val", "_exc_tb"}};

// Shared body of open and open_read_only: parse, convert path, open with the interpreter lock
// released, map an engine error, then wrap the connection in a new Connection holding the first
// handle.
PyObject* open_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const vmn::py::Signature& sig, bool read_only) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    PyObject* a[2];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::string path = VMN_TRY(vmn::py::arg("path", a[0], vmn::py::to_string));
    // embed_dim is converted only so that a non-integer is rejected with the argument's name; the
    // value itself is thrown away.
    if (a[1]) VMN_TRY(vmn::py::arg("embed_dim", a[1], vmn::py::to_i64));
    // Only the std::string copy of the path is used inside, so nothing Python is touched while the
    // lock is released.
    auto opened = vmn::py::allow_threads([&] {
      return read_only ? engine::BackingConnection::open_read_only(path)
                       : engine::BackingConnection::open(path);
    });
    // The error is mapped once the lambda has returned, with the interpreter lock back, since
    // engine_error_to_pyerr needs it.
    if (!opened) return std::unexpected(engine_error_to_pyerr(std::move(opened.error())));
    // Set before the connection is wrapped and shared, so every holder and cursor made from it
    // sees packed results from the first statement.
    opened->pack_results = true;
    auto obj = new_connection_object(engine::SharedConnection(std::move(*opened)));
    // Failing to build the object is treated as fatal here instead of being raised as a Python
    // exception.
    if (!obj) vmn::py::panic("failed to create a Connection object");
    return obj;
  });
}
PyObject* open_rw(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return open_static(s, a, n, k, kOpen, false);
}
PyObject* open_read_only(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return open_static(s, a, n, k, kOpenReadOnly, true);
}

// Many picks executemany: then a[1] is the required seq_of_params. Otherwise a[1] is the optional
// params, and run_execute binds nothing when it is nullptr or None.
template <bool Many>
PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    PyObject* a[2];
    VMN_TRY((Many ? kExecutemany : kExecute).parse(args, nargs, kwnames, a));
    // Parsing happens before the closed check, so a malformed call reports its argument error even
    // on a closed connection.
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    // Read in place: the caller holds the text for the whole call, the
    // interpreter lock released or not, and a str never changes.
    std::string_view sql = VMN_TRY(vmn::py::arg("sql", a[0], vmn::py::to_string_view));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    // The statement result is moved into a new cursor, which also gets its own copy of the shared
    // handle; the cursor therefore keeps the store open after this Connection closes.
    return new_cursor_object(VMN_TRY(Many ? run_executemany(*inner, sql, a[1]) : run_execute(*inner, sql, a[1])),
                             *inner);
  });
}

PyObject* cursor(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    // An empty ExecResult gives a cursor with nothing to fetch until it runs a statement of its
    // own.
    return new_cursor_object(engine::ExecResult::empty(), *inner);
  });
}

PyObject* share(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    // Copying *inner adds one holder. Each copy is closed on its own, and only the last close()
    // shuts the store.
    auto obj = new_connection_object(*inner);
    if (!obj) vmn::py::panic("failed to create a Connection object");
    return obj;
  });
}

PyObject* raw_conn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    PyObject* a[1];
    VMN_TRY(kRawConn.parse(args, nargs, kwnames, a));
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    // read_only defaults to False when omitted; otherwise it goes through to_bool, so a failed
    // truth test is reported under the argument's name.
    bool read_only = a[0] ? VMN_TRY(vmn::py::arg("read_only", a[0], vmn::py::to_bool)) : false;
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    return new_raw_conn_object(*inner, read_only);
  });
}

// commit, rollback and __exit__ wait for the mutex with the interpreter lock
// held; the error is mapped only after the unlock, since building the host's
// exception runs Python code that may hand the interpreter to a thread that
// then waits for this mutex.
vmn::py::Result<vmn::py::Ref> end_transaction(const engine::SharedConnection& inner, bool commit) {
  // The Status is returned out of with, so the mutex is released before the error is mapped below.
  engine::Status done = inner.with([&](engine::BackingConnection& c) {
    return commit ? c.commit() : c.rollback();
  });
  if (!done) return std::unexpected(engine_error_to_pyerr(std::move(done.error())));
  return vmn::py::none();
}

// Commit is fixed per instantiation: finish<true> is commit(), finish<false> is rollback(). Both
// return None.
template <bool Commit>
PyObject* finish(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    return end_transaction(*inner, Commit);
  });
}

// A context-manager exit commits when exc_type is None and rolls back otherwise. For example, a
// with-block that raises ValueError gets a rollback, and the False returned lets the ValueError go
// on.
PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    PyObject* a[3];
    VMN_TRY(kExit.parse(args, nargs, kwnames, a));
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    // On a closed connection this raises the closed error, and a failed commit or rollback is
    // raised from here too.
    VMN_TRY(end_transaction(*inner, a[0] == Py_None));
    return vmn::py::Ref::borrow(Py_False);
  });
}

PyObject* enter(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    // The borrow only checks that self is a Connection. There is no open_inner call, so entering a
    // closed connection succeeds.
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    return vmn::py::Ref::borrow(self);
  });
}

PyObject* close(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    // A mutable borrow is used because this method empties the handle field that other methods
    // read.
    auto me = VMN_TRY(vmn::py::borrow_mut<F>(T(), self));
    Handle taken = std::move(me->inner);
    // Moving out of a std::optional leaves it engaged with a moved-from value, so the reset is
    // what makes the field read as closed.
    me->inner.reset();
    // A second close() finds the field empty and does nothing.
    if (!taken) return vmn::py::none();
    std::optional<engine::EngineError> failure;
    {
      // The mutex is waited for with the interpreter lock held, and the guard ends with this
      // block, before the error is mapped.
      auto c = taken->lock();
      // The connection's own rollback, not the store's alone: index maps the
      // undone statements changed must not outlive them for other holders.
      if (c->in_transaction) (void)c->rollback();
      c->in_transaction = false;
      // Autocommit is restored on every close. If that fails, the store is not closed even for the
      // last holder.
      if (auto ok = c->store->autocommit(); !ok) {
        failure = engine::EngineError::from_storage(std::move(ok.error()));
      } else if (taken->use_count() == 1) {
        if (auto closed = c->store->close(); !closed)
          failure = engine::EngineError::from_storage(std::move(closed.error()));
      }
    }
    // This holder's reference is given up before the error is raised, so a failed close still
    // lowers the holder count.
    taken.reset();
    if (failure) return std::unexpected(engine_error_to_pyerr(std::move(*failure)));
    return vmn::py::none();
  });
}

// Getters: False/True on a closed connection, never the closed error.
PyObject* get_is_closed(PyObject* self, void*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    // An emptied handle answers True without taking the mutex.
    if (!me->inner) return vmn::py::from_bool(true);
    // Otherwise the store's own state is asked under the mutex, so a handle that is still set can
    // also report True.
    bool closed = me->inner->with([](engine::BackingConnection& c) { return c.store->is_closed(); });
    return vmn::py::from_bool(closed);
  });
}

PyObject* get_in_transaction(PyObject* self, void*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    // A closed holder has no transaction to report, so False is given without taking the mutex.
    if (!me->inner) return vmn::py::from_bool(false);
    bool open = me->inner->with([](engine::BackingConnection& c) { return c.in_transaction; });
    return vmn::py::from_bool(open);
  });
}

PyObject* full_scan_count(PyObject* self, PyObject*) {
  // The counter is read through with_conn on the backing connection, and the uint64_t it returns
  // becomes the method's result.
  return with_conn<F, uint64_t>(self, [](engine::BackingConnection& c) { return c.store->full_scan_count(); });
}
PyObject* reset_full_scan_count(PyObject* self, PyObject*) {
  // The void instantiation of with_conn runs the lambda only for its effect on the store.
  return with_conn<F, void>(self, [](engine::BackingConnection& c) { c.store->reset_full_scan_count(); });
}
PyObject* reset_cells_visited_count(PyObject* self, PyObject*) {
  return with_conn<F, void>(self, [](engine::BackingConnection& c) { c.store->reset_cells_visited_count(); });
}

PyObject* set_vec_label_hwm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    PyObject* a[2];
    VMN_TRY(kSetHwm.parse(args, nargs, kwnames, a));
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    std::string table = VMN_TRY(vmn::py::arg("table", a[0], vmn::py::to_string));
    // Both arguments are converted before the closed check. The meta update then runs under the
    // mutex with the interpreter lock held.
    int64_t value = VMN_TRY(vmn::py::arg("value", a[1], vmn::py::to_i64));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    engine::Status done = inner->with([&](engine::BackingConnection& c) {
      return engine::meta::set_vec_label_hwm(c.meta_cache, *c.store, table, value);
    });
    if (!done) return std::unexpected(engine_error_to_pyerr(std::move(done.error())));
    return vmn::py::none();
  });
}

// Waits for the mutex, builds and writes with the interpreter lock held
// throughout; the error is mapped after the unlock (see end_transaction).
PyObject* persist_col_indexes(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    // Any failure of write_sidecar comes back as a Status and is mapped after the mutex is
    // released.
    engine::Status done = inner->with([](engine::BackingConnection& c) { return c.write_sidecar(); });
    if (!done) return std::unexpected(engine_error_to_pyerr(std::move(done.error())));
    return vmn::py::none();
  });
}

// An IndexSnapshot around the exported pairs.
vmn::py::Result<vmn::py::Ref> snapshot_object(std::vector<engine::BuiltIndexPair> pairs) {
  // As in open_static, failing to create the wrapper is fatal rather than raised.
  auto obj = new_index_snapshot_object(std::move(pairs));
  if (!obj) vmn::py::panic("failed to create an IndexSnapshot object");
  return obj;
}

PyObject* export_built_indexes(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    // The whole wait and export happen inside the helper with the lock released; only the wrapping
    // runs with it held.
    return snapshot_object(export_built_indexes_gil_released(*inner));
  });
}

// One attempt at the mutex with the interpreter lock held: a busy
// connection gives None at once, and the reader builds lazily instead.
PyObject* try_export_built_indexes(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    std::vector<engine::BuiltIndexPair> pairs;
    {
      // An empty result means the mutex is held elsewhere. The pairs are moved out before the
      // guard ends, so the object is built after the mutex is released.
      auto locked = inner->try_lock();
      if (!locked) return vmn::py::none();
      pairs = (*locked)->export_built_indexes();
    }
    return snapshot_object(std::move(pairs));
  });
}

// Used as the argument converter, so a non-snapshot argument is reported under the name
// "snapshot".
vmn::py::Result<vmn::py::SharedBorrow<IndexSnapshotFields>> as_snapshot(PyObject* o) {
  return vmn::py::borrow_shared<IndexSnapshotFields>(index_snapshot_type(), o);
}

PyObject* adopt_built_indexes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    PyObject* a[1];
    VMN_TRY(kAdopt.parse(args, nargs, kwnames, a));
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    auto snapshot = VMN_TRY(vmn::py::arg("snapshot", a[0], as_snapshot));
    const engine::SharedConnection* inner = VMN_TRY(open_inner(*me));
    // Copied with the interpreter lock held (the maps by one more reference,
    // the ordered maps entry by entry); the snapshot itself stays as it was.
    std::vector<engine::BuiltIndexPair> pairs = snapshot->pairs;
    // The copy is handed over by move; the helper waits for the mutex and adopts with the
    // interpreter lock released.
    adopt_built_indexes_gil_released(*inner, std::move(pairs));
    return vmn::py::none();
  });
}

// The method table ends with the all-null entry. open and open_read_only are static, and the
// template methods are instantiated here for each variant.
PyMethodDef kMethods[] = {
    {"open", VMN_FASTCALL(open_rw), kFast | METH_STATIC,
     "open(path, embed_dim=0)\n--\n\n"
     "Open (or create) the engine database at `path`.\n\n"
     "`embed_dim` is accepted and not used. Opening replays the persisted DDL and loads the\n"
     "column-index sidecar, so it runs with the interpreter lock released."},
    {"open_read_only", VMN_FASTCALL(open_read_only), kFast | METH_STATIC,
     "open_read_only(path, embed_dim=0)\n--\n\n"
     "Open an existing store for lock-free read-only access.\n\n"
     "No advisory lock is taken, so a reader process can read committed rows while a writer\n"
     "holds the store; writes through the returned connection are rejected."},
    {"execute", VMN_FASTCALL(execute<false>), kFast,
     "execute($self, sql, params=None)\n--\n\nExecute one statement and return a Cursor."},
    {"executemany", VMN_FASTCALL(execute<true>), kFast,
     "executemany($self, sql, seq_of_params)\n--\n\n"
     "Execute one statement once per parameter row and return a Cursor."},
    {"cursor", cursor, METH_NOARGS, "cursor($self)\n--\n\nA new connection-bound cursor (starts empty)."},
    {"export_built_indexes", export_built_indexes, METH_NOARGS,
     "export_built_indexes($self)\n--\n\n"
     "Export this connection's built index pairs as an opaque snapshot for adopt_built_indexes on\n"
     "a freshly opened reader, by reference-counted sharing only, without copying the postings.\n"
     "Empty while a transaction is open. The interpreter lock is released while waiting for the\n"
     "connection mutex: a busy writer must never stall the whole interpreter through this call."},
    {"try_export_built_indexes", try_export_built_indexes, METH_NOARGS,
     "try_export_built_indexes($self)\n--\n\n"
     "The non-blocking export_built_indexes: return None instead of waiting when the connection\n"
     "mutex is held (a busy writer). Adoption only accelerates; a reader that skips it pays the\n"
     "lazy index build."},
    {"adopt_built_indexes", VMN_FASTCALL(adopt_built_indexes), kFast,
     "adopt_built_indexes($self, snapshot)\n--\n\n"
     "Adopt built index pairs from `snapshot` for every table whose stamped write generation and\n"
     "column set match this connection's committed state; mismatches are skipped and the lazy\n"
     "build stays the fallback. The interpreter lock is released while waiting for the (freshly\n"
     "opened, uncontended) connection mutex, for the same reason as in the export."},
    {"share", share, METH_NOARGS,
     "share($self)\n--\n\n"
     "A new Connection on the same backing store, holding its own reference: the file and its lock\n"
     "are released when the last holder closes or is dropped."},
    {"raw_conn", VMN_FASTCALL(raw_conn), kFast,
     "raw_conn($self, read_only=False)\n--\n\n"
     "An auto-commit raw adapter backed by this connection that enforces `read_only` itself."},
    {"commit", finish<true>, METH_NOARGS, "commit($self)\n--\n\nCommit the open write transaction, if any."},
    {"rollback", finish<false>, METH_NOARGS, "rollback($self)\n--\n\nRoll back the open write transaction, if any."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the connection, discarding an uncommitted transaction. The file and its lock are\n"
     "released at the last close of any holder; a second close() does nothing."},
    {"set_vec_label_hwm", VMN_FASTCALL(set_vec_label_hwm), kFast,
     "set_vec_label_hwm($self, table, value)\n--\n\n"
     "Raise `table`'s vec_label high-water mark to `value` and persist it, so that the next\n"
     "automatic label is value + 1. A value not greater than the persisted mark changes nothing."},
    {"persist_col_indexes", persist_col_indexes, METH_NOARGS,
     "persist_col_indexes($self)\n--\n\n"
     "Build every declared-index table's column index and persist the set atomically to the\n"
     "sidecar file. Refused inside an open transaction; a read-only connection does nothing."},
    {"publish_read_models", publish_read_models<F>, METH_NOARGS,
     "publish_read_models($self)\n--\n\n"
     "For writers: build when needed and publish the read models of every column-indexed table,\n"
     "so that reader connections adopt them instead of scanning."},
    {"col_index_ready", VMN_FASTCALL((index_ready<F, false>)), kFast,
     "col_index_ready($self, table)\n--\n\nWhether this connection holds a built column index for `table`."},
    {"id_index_ready", VMN_FASTCALL((index_ready<F, true>)), kFast,
     "id_index_ready($self, table)\n--\n\nWhether this connection holds a built id index for `table`."},
    {"__enter__", enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"full_scan_count", full_scan_count, METH_NOARGS,
     "full_scan_count($self)\n--\n\n"
     "The number of whole-tree scans the backing store has issued since the last reset."},
    {"reset_full_scan_count", reset_full_scan_count, METH_NOARGS,
     "reset_full_scan_count($self)\n--\n\nSet the whole-tree-scan counter to zero."},
    {"cells_visited_count", cells_visited_count<F>, METH_NOARGS,
     "cells_visited_count($self)\n--\n\n"
     "The number of leaf cells the backing store's scans have visited since the last reset."},
    {"reset_cells_visited_count", reset_cells_visited_count, METH_NOARGS,
     "reset_cells_visited_count($self)\n--\n\nSet the cells-visited counter to zero."},
    {"__exit__", VMN_FASTCALL(exit), kFast, "__exit__($self, exc_type, _exc_val, _exc_tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// row_factory is the only settable attribute; is_closed and in_transaction have no setter, so
// assigning to them fails.
PyGetSetDef kGetSet[] = {
    {"row_factory", get_row_factory<F>, set_row_factory<F>, nullptr, nullptr},
    {"is_closed", get_is_closed, nullptr,
     "True once this handle has been closed or its backing store's file and lock have been released.",
     nullptr},
    {"in_transaction", get_in_transaction, nullptr, "True while a write transaction is open.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The instance size comes from Object<F>, and holder_dealloc<F> handles deallocation, so the
// members shared with RawConn read ConnectionFields through F.
vmn::py::ClassSpec spec() {
  return {"vorn_mcp_native.engine.Connection",
          "The engine's connection object, in the DB-API manner.\n\n"
          "It holds the shared backing connection in an optional field so that close() gives up this\n"
          "owner's reference at once, lowering the shared holder count, instead of keeping the store\n"
          "pinned until the object is finalised; once close() has taken it, every method raises the\n"
          "closed-connection error.",
          sizeof(vmn::py::Object<F>), kMethods, kGetSet,
          {{Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc<F>)}}};
}

}  // namespace

vmn::py::TypeCell& connection_type() {
  // A function-local static, built from spec on the first call and reused by every later call.
  static vmn::py::TypeCell cell(spec);
  return cell;
}

}  // namespace vmn::engine::py
