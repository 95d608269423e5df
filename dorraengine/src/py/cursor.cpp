// vorn_mcp_native.engine.Cursor: the materialised result of the last
// statement run through it; fetching copies rows out and never reaches the
// engine.
#include <limits>

#include "members.hpp"

namespace vmn::engine::py {

namespace {

using F = CursorFields;
// Every method passes T() along with self to the borrow call, so each borrow is made against the
// Cursor type cell returned by cursor_type().
constexpr auto T = cursor_type;
// Flags for the vectorcall-style entries; kMethods pairs them with VMN_FASTCALL, which casts those
// functions to the PyCFunction slot type.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The trailing "=" marks params as optional, matching the docstring's params=None; executemany's
// seq_of_params has no marker and the docstring gives it no default.
const vmn::py::Signature kExecute{"Cursor.execute", {"sql", "params="}};
const vmn::py::Signature kExecutemany{"Cursor.executemany", {"sql", "seq_of_params"}};
const vmn::py::Signature kFetchmany{"Cursor.fetchmany", {"size"}};

// Many picks executemany over execute; one body serves both kMethods entries, differing only in
// the signature parsed and the run function called.
template <bool Many>
PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    PyObject* a[2];
    // After a successful parse, a[0] holds sql and a[1] holds params or seq_of_params, whichever
    // signature applies.
    VMN_TRY((Many ? kExecutemany : kExecute).parse(args, nargs, kwnames, a));
    auto me = VMN_TRY(vmn::py::borrow_mut<F>(T(), self));
    // Read in place: the caller holds the text for the whole call, the
    // interpreter lock released or not, and a str never changes.
    std::string_view sql = VMN_TRY(vmn::py::arg("sql", a[0], vmn::py::to_string_view));
    // close() empties conn, so execute on a closed cursor raises the closed-cursor error, while
    // the rows of the last result stay fetchable.
    if (!me->conn) return std::unexpected(closed_error(kClosedCursor));
    // A handle of the call's own keeps the connection for its duration.
    engine::SharedConnection conn = *me->conn;
    // VMN_TRY returns before the assignment on failure, so a failed statement leaves the previous
    // result, its position included, in place.
    me->state = VMN_TRY(Many ? run_executemany(conn, sql, a[1]) : run_execute(conn, sql, a[1]));
    // Returns the cursor itself, not a new object.
    return vmn::py::Ref::borrow(self);
  });
}

// Rows [position, end) as a list of Row objects. Nothing reads a row again
// once the position has passed it, so the Rows take the values over instead
// of copying them. The read position moves only when the whole list is
// handed out, and a failed allocation gives the rows already taken back, so
// it loses no row: the next fetch gets them again.
//
// Packed rows are read, not taken: on a failure the read place stays where
// it was, and once the list is handed out the chunks behind it go.
vmn::py::Result<vmn::py::Ref> take_rows(F& f, size_t end) {
  const size_t start = f.state.position;
  // With position 3 and end 5 the list gets two slots; when end equals start, as in fetchall on an
  // exhausted cursor, the list is empty.
  vmn::py::Ref list = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(end - start))));
  if (f.state.packed) {
    // The loop advances a copy of the place; an early return through VMN_TRY frees the partly
    // filled list and leaves packed_at untouched.
    engine::PackedRows::Place at = f.state.packed_at;
    for (size_t i = start; i < end; ++i) {
      vmn::py::Ref row = VMN_TRY(packed_row_object(*f.state.packed, at, f.state.columns));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i - start), row.release());
    }
    f.state.packed_at = at;
    f.state.position = end;
    // Chunks are dropped only after both packed_at and position have moved, so a failure above
    // never discards rows not yet handed out.
    f.state.packed->drop_before(at);
    return list;
  }
  for (size_t i = start; i < end; ++i) {
    auto row = take_row_object(f.state.rows[i]);
    if (!row) {
      // Each earlier slot j holds the Row built from rows[j]; row_of reaches its native row and
      // moves the values back before the list is freed.
      for (size_t j = start; j < i; ++j)
        f.state.rows[j] = std::move(row_of(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(j - start))));
      return std::unexpected(std::move(row.error()));
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i - start), row->release());
  }
  f.state.position = end;
  return list;
}

// The next row, or nothing at the end (taken over as in take_rows).
vmn::py::Result<std::optional<vmn::py::Ref>> next_one(F& f) {
  // Past the last row the result is an empty optional: fetchone turns it into None and iteration
  // into StopIteration.
  if (f.state.position >= f.state.row_count()) return std::optional<vmn::py::Ref>();
  if (f.state.packed) {
    engine::PackedRows::Place at = f.state.packed_at;
    vmn::py::Ref row = VMN_TRY(packed_row_object(*f.state.packed, at, f.state.columns));
    f.state.packed_at = at;
    ++f.state.position;
    f.state.packed->drop_before(at);
    return std::optional<vmn::py::Ref>(std::move(row));
  }
  // Moves the values out of the stored row; the position advances only after the Row object
  // exists.
  vmn::py::Ref row = VMN_TRY(take_row_object(f.state.rows[f.state.position]));
  ++f.state.position;
  return std::optional<vmn::py::Ref>(std::move(row));
}

PyObject* fetchone(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_mut<F>(T(), self));
    auto row = VMN_TRY(next_one(*me));
    return row ? std::move(*row) : vmn::py::none();
  });
}

PyObject* fetchall(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_mut<F>(T(), self));
    // Takes everything from the current position to row_count().
    return take_rows(*me, me->state.row_count());
  });
}

PyObject* fetchmany(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    PyObject* a[1];
    VMN_TRY(kFetchmany.parse(args, nargs, kwnames, a));
    auto me = VMN_TRY(vmn::py::borrow_mut<F>(T(), self));
    uint64_t size = VMN_TRY(vmn::py::arg("size", a[0], vmn::py::to_u64));
    const uint64_t pos = me->state.position;
    // Saturating add: with position 10 and size max−5, size exceeds max−10, so want becomes max
    // instead of wrapping around to a small end.
    const uint64_t want = size > std::numeric_limits<uint64_t>::max() - pos
                              ? std::numeric_limits<uint64_t>::max()
                              : pos + size;
    // Clamped to the row count, so end never passes the last row; a size of 0 makes end equal the
    // position and returns an empty list.
    const size_t end = static_cast<size_t>(std::min<uint64_t>(want, me->state.row_count()));
    return take_rows(*me, end);
  });
}

PyObject* close(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_mut<F>(T(), self));
    // release does nothing on an empty handle, so a second close() is harmless; the result state
    // is kept.
    release(me->conn);
    return vmn::py::none();
  });
}

PyObject* iter_self(PyObject* self) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    // The shared borrow is made only so that a failed borrow fails iter(); the cursor is its own
    // iterator.
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    return vmn::py::Ref::borrow(self);
  });
}

PyObject* next_row(PyObject* self) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_mut<F>(T(), self));
    auto row = VMN_TRY(next_one(*me));
    // StopIteration without an argument ends a for loop over the cursor.
    if (!row) return std::unexpected(vmn::py::Error::none_arg(PyExc_StopIteration));
    return std::move(*row);
  });
}

PyObject* get_description(PyObject* self, void*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    const auto& cols = me->state.columns;
    // With no column names the description is an empty tuple.
    const Py_ssize_t n = cols ? static_cast<Py_ssize_t>(cols->size()) : 0;
    // For columns ["id", "name"] the result is (("id", None, None, None, None, None, None),
    // ("name", None, …)): a name, then six None.
    vmn::py::Ref out = VMN_TRY(vmn::py::checked(PyTuple_New(n)));
    for (Py_ssize_t i = 0; i < n; ++i) {
      vmn::py::Ref entry = VMN_TRY(vmn::py::checked(PyTuple_New(7)));
      vmn::py::Ref name = VMN_TRY(vmn::py::from_string((*cols)[static_cast<size_t>(i)]));
      PyTuple_SET_ITEM(entry.get(), 0, name.release());
      // PyTuple_SET_ITEM steals a reference, so each None slot gets its own new reference.
      for (Py_ssize_t j = 1; j < 7; ++j) PyTuple_SET_ITEM(entry.get(), j, Py_NewRef(Py_None));
      PyTuple_SET_ITEM(out.get(), i, entry.release());
    }
    return out;
  });
}

PyObject* get_rowcount(PyObject* self, void*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    return vmn::py::from_i64(me->state.rowcount);
  });
}

PyObject* get_lastrowid(PyObject* self, void*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    // lastrowid is optional in the state; an empty one reads as None.
    return me->state.lastrowid ? vmn::py::from_i64(*me->state.lastrowid) : vmn::py::none();
  });
}

void dealloc(PyObject* self) {
  vmn::py::trampoline_dealloc(self, [&] {
    auto* o = reinterpret_cast<vmn::py::Object<F>*>(self);
    // Releasing first lets the last holder close the store before the fields are destroyed in
    // place.
    release(o->native.conn);
    o->native.~F();
  });
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  // The instance held a reference to its type, dropped here after the memory is freed through that
  // type's tp_free.
  Py_DECREF(tp);
}

// Each docstring starts with a "name($self, …)\n--\n\n" line from which the interpreter derives
// the text signature; the all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"execute", VMN_FASTCALL(execute<false>), kFast,
     "execute($self, sql, params=None)\n--\n\n"
     "Run `sql` through the bound connection and mirror the result here."},
    {"executemany", VMN_FASTCALL(execute<true>), kFast,
     "executemany($self, sql, seq_of_params)\n--\n\n"
     "Run `sql` once per parameter row and mirror the result here."},
    {"fetchone", fetchone, METH_NOARGS,
     "fetchone($self)\n--\n\n"
     "Return the next row, or `None` when exhausted.\n\n"
     "A failure to allocate the new row object is raised as an ordinary exception instead of\n"
     "aborting across the interpreter boundary."},
    {"fetchall", fetchall, METH_NOARGS, "fetchall($self)\n--\n\nReturn all remaining rows."},
    {"fetchmany", VMN_FASTCALL(fetchmany), kFast, "fetchmany($self, size)\n--\n\nReturn up to `size` rows."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Drop this cursor's own reference to the shared connection, so that the shared count falls\n"
     "at close() rather than when the object is finalised. When this cursor is the last live\n"
     "holder, the store file and its lock are released at once. Rows already materialised stay\n"
     "fetchable; a further execute on the closed cursor raises the closed-cursor error."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so all three attributes are read-only.
PyGetSetDef kGetSet[] = {
    {"description", get_description, nullptr, "The DB-API description tuple.", nullptr},
    {"rowcount", get_rowcount, nullptr, "The affected-row count (`-1` for a SELECT).", nullptr},
    {"lastrowid", get_lastrowid, nullptr, "The injected AUTOINCREMENT label, or `None`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots make the cursor iterable through iter_self and next_row and route deallocation to
// dealloc.
vmn::py::ClassSpec spec() {
  return {"vorn_mcp_native.engine.Cursor",
          "A DB-API cursor over a materialised result set.\n\n"
          "It holds a counted reference to the shared backing connection in an optional field so\n"
          "that close() drops it at once rather than when the object is finalised.",
          sizeof(vmn::py::Object<F>), kMethods, kGetSet,
          {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
           {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
           {Py_tp_iternext, reinterpret_cast<void*>(next_row)}}};
}

}  // namespace

vmn::py::TypeCell& cursor_type() {
  // The cell is built from spec on the first call and shared by every later one.
  static vmn::py::TypeCell cell(spec);
  return cell;
}

}  // namespace vmn::engine::py
