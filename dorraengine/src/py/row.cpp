// vorn_mcp_native.engine.Row: one result row, read by position or by column
// name. Immutable; independent of its cursor once made.
#include "members.hpp"

namespace vmn::engine::py {

namespace {

using F = RowFields;
constexpr auto T = row_type;

constexpr const char kBadKey[] = "row index must be an int or a column name";

// A packed row keeps its fields back to back in one buffer and stores their count in `width`; an
// unpacked row counts its decoded values.
size_t size(const F& f) { return f.packed ? f.width : f.row.values.size(); }

// Callers bound `i` by size() first. Packed fields carry no offset table, so fields 0 through i
// are decoded in turn, each call returning the pointer just past the field it filled; the field
// left in `field` is the i-th one.
vmn::py::Result<vmn::py::Ref> item(const F& f, size_t i) {
  if (!f.packed) return value_to_py(f.row.values[i]);
  const uint8_t* p = f.packed.get();
  engine::PackedRows::Field field;
  for (size_t k = 0; k <= i; ++k) p = engine::PackedRows::field(p, field);
  return field_to_py(field);
}

PyObject* subscript(PyObject* self, PyObject* key) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    const auto n = static_cast<int64_t>(size(*me));
    // Any object with __index__ takes this branch, ints and bools included; only strings are
    // looked up as column names.
    if (PyIndex_Check(key)) {
      vmn::py::Ref idx = vmn::py::Ref::steal(PyNumber_Index(key));
      if (!idx) {
        // Out-of-memory errors and errors outside Exception, such as KeyboardInterrupt, propagate
        // unchanged; any other failure inside __index__ becomes the row's own TypeError.
        if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
          return vmn::py::fetched();
        PyErr_Clear();
        return vmn::py::fail(PyExc_TypeError, kBadKey);
      }
      int overflow = 0;
      long long i = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      if (i == -1 && PyErr_Occurred()) return vmn::py::fetched();
      // An index beyond the 64-bit range is reported as a bad key rather than as out of range.
      if (overflow) return vmn::py::fail(PyExc_TypeError, kBadKey);
      // Negative indexes count from the end as for a tuple: with 3 fields, -1 becomes 2, while -4
      // becomes -1 and fails the range check below.
      if (i < 0) i += n;
      if (i < 0 || i >= n) return vmn::py::fail(PyExc_IndexError, "row index out of range");
      return item(*me, static_cast<size_t>(i));
    }
    if (PyUnicode_Check(key)) {
      Py_ssize_t len = 0;
      // A string that cannot be encoded as UTF-8, such as one holding a lone surrogate, is treated
      // as a bad key.
      const char* s = PyUnicode_AsUTF8AndSize(key, &len);
      if (!s) {
        PyErr_Clear();
        return vmn::py::fail(PyExc_TypeError, kBadKey);
      }
      std::string_view name(s, static_cast<size_t>(len));
      const auto& cols = me->row.columns;
      if (cols) {
        // With duplicate names the first column wins. A matching name whose position is past the
        // row's width ends the search, and that case falls through to KeyError, as does a row with
        // no column names.
        for (size_t p = 0; p < cols->size(); ++p) {
          if ((*cols)[p] != name) continue;
          if (p < static_cast<size_t>(n)) return item(*me, p);
          break;
        }
      }
      return std::unexpected(vmn::py::Error::make(PyExc_KeyError, std::string(name)));
    }
    return vmn::py::fail(PyExc_TypeError, kBadKey);
  });
}

// On any failure the slot returns -1, the value the interpreter expects from a length slot when an
// exception is set.
Py_ssize_t length(PyObject* self) {
  return vmn::py::trampoline_value<Py_ssize_t>(-1, [&]() -> vmn::py::Result<Py_ssize_t> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    return static_cast<Py_ssize_t>(size(*me));
  });
}

PyObject* iter(PyObject* self) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    // Over a tuple made for the iterator: tuple(row), how a whole result is
    // most often read, runs through here once a row, and a small tuple comes
    // from the interpreter's free list where a list is two allocations, one
    // of them tracked by the collector.
    const size_t n = size(*me);
    // If a field fails to convert, the early return drops this partly filled tuple together with
    // the items already placed in it.
    vmn::py::Ref items = VMN_TRY(vmn::py::checked(PyTuple_New(static_cast<Py_ssize_t>(n))));
    const uint8_t* p = me->packed.get();
    engine::PackedRows::Field field;
    for (size_t i = 0; i < n; ++i) {
      vmn::py::Ref v;
      if (me->packed) {
        // The field pointer advances one field per step, so the whole row is decoded in a single
        // pass instead of restarting at the front for each index as item() does.
        p = engine::PackedRows::field(p, field);
        v = VMN_TRY(field_to_py(field));
      } else {
        v = VMN_TRY(value_to_py(me->row.values[i]));
      }
      // PyTuple_SET_ITEM takes over the reference, hence release() rather than a copy.
      PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), v.release());
    }
    return vmn::py::checked(PyObject_GetIter(items.get()));
  });
}

// Returns an empty list for a row with no column names. All names are listed even past the row's
// width, while lookup by name refuses those positions.
PyObject* keys(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> vmn::py::Result<vmn::py::Ref> {
    auto me = VMN_TRY(vmn::py::borrow_shared<F>(T(), self));
    const auto& cols = me->row.columns;
    const size_t n = cols ? cols->size() : 0;
    vmn::py::Ref list = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(n))));
    for (size_t i = 0; i < n; ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), VMN_TRY(vmn::py::from_string((*cols)[i])).release());
    return list;
  });
}

PyMethodDef kMethods[] = {
    {"keys", keys, METH_NOARGS, "keys($self)\n--\n\nThe column names of this row, in order."},
    {nullptr, nullptr, 0, nullptr},
};

// Indexing, len() and iteration come from the mapping and iterator slots listed here; keys() is
// the only named method.
vmn::py::ClassSpec spec() {
  return {"vorn_mcp_native.engine.Row",
          "A result row that can be read like a mapping by column name and also by position.",
          sizeof(vmn::py::Object<F>), kMethods, nullptr,
          {{Py_tp_dealloc, reinterpret_cast<void*>(vmn::py::dealloc_object<F>)},
           {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
           {Py_mp_length, reinterpret_cast<void*>(length)},
           {Py_tp_iter, reinterpret_cast<void*>(iter)}}};
}

}  // namespace

vmn::py::TypeCell& row_type() {
  static vmn::py::TypeCell cell(spec);
  return cell;
}

}  // namespace vmn::engine::py
