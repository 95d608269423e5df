// Python statement parameters to engine values and back, and the statement
// calls that run with the interpreter lock released.
#include <cmath>

#include "classes.hpp"

namespace vmn::engine::py {

using engine::Value;

namespace {

// A failed conversion attempt is dropped so the next kind can be tried,
// except for errors that are not about the value: running out of memory or
// an interrupt must reach the caller rather than be mistaken for "not this
// kind".
bool drop_conversion_error() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
    return false;
  PyErr_Clear();
  return true;
}

// The text of a date or datetime ("2024-01-02 03:04:05" with a blank), or
// nothing for other objects.
vmn::py::Result<std::optional<std::string>> bind_date_value(PyObject* o) {
  vmn::py::Ref mod = VMN_TRY(vmn::py::checked(PyImport_ImportModule("datetime")));
  vmn::py::Ref dt = VMN_TRY(vmn::py::checked(PyObject_GetAttrString(mod.get(), "datetime")));
  vmn::py::Ref date = VMN_TRY(vmn::py::checked(PyObject_GetAttrString(mod.get(), "date")));
  vmn::py::Ref text;
  int is_dt = PyObject_IsInstance(o, dt.get());
  if (is_dt < 0) return vmn::py::fetched();
  if (is_dt) {
    vmn::py::Ref blank = VMN_TRY(vmn::py::checked(PyUnicode_FromString(" ")));
    text = VMN_TRY(vmn::py::checked(PyObject_CallMethod(o, "isoformat", "O", blank.get())));
  } else {
    int is_date = PyObject_IsInstance(o, date.get());
    if (is_date < 0) return vmn::py::fetched();
    if (!is_date) return std::optional<std::string>();
    text = VMN_TRY(vmn::py::checked(PyObject_CallMethod(o, "isoformat", nullptr)));
  }
  return std::optional<std::string>(VMN_TRY(vmn::py::to_string(text.get())));
}

}  // namespace

vmn::py::Result<Value> bind_value(PyObject* o) {
  if (o == Py_None) return Value::null();
  if (Py_IS_TYPE(o, &PyBool_Type)) return Value::integer(o == Py_True ? 1 : 0);
  // Exact built-in kinds take their branch at once: a str or bytes has
  // neither __index__ nor __float__, so the number attempts below could only
  // fail (building a TypeError each time), and an int that fits needs no
  // __index__ call. Subclasses, which may define either, take the full order.
  if (PyUnicode_CheckExact(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s) return Value::text(std::string(s, static_cast<size_t>(n)));
    if (!drop_conversion_error()) return vmn::py::fetched();
  } else if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow && !(v == -1 && PyErr_Occurred())) return Value::integer(v);
    if (PyErr_Occurred() && !drop_conversion_error()) return vmn::py::fetched();
  } else if (PyBytes_CheckExact(o)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    return Value::blob(vmn::store::Bytes(p, p + PyBytes_GET_SIZE(o)));
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      if (!drop_conversion_error()) return vmn::py::fetched();
    } else {
      return Value::real(d);
    }
  }
  {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) {
      if (!drop_conversion_error()) return vmn::py::fetched();
    } else {
      return Value::integer(v);
    }
  }
  {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      if (!drop_conversion_error()) return vmn::py::fetched();
    } else {
      return Value::real(d);
    }
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) {
      if (!drop_conversion_error()) return vmn::py::fetched();
    } else {
      return Value::text(std::string(s, static_cast<size_t>(n)));
    }
  }
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    return Value::blob(vmn::store::Bytes(p, p + PyBytes_GET_SIZE(o)));
  }
  auto date = VMN_TRY(bind_date_value(o));
  if (date) return Value::text(std::move(*date));
  vmn::py::Ref name = VMN_TRY(vmn::py::checked(PyType_GetName(Py_TYPE(o))));
  std::string n = VMN_TRY(vmn::py::to_string(name.get()));
  return vmn::py::fail(PyExc_RuntimeError, "unsupported bind parameter type: " + n);
}

vmn::py::Result<vmn::py::Ref> value_to_py(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return vmn::py::none();
    case Value::Kind::Int:
      return vmn::py::from_i64(v.as_int());
    case Value::Kind::Float:
      return vmn::py::from_f64(v.as_float());
    case Value::Kind::Text:
      return vmn::py::from_string(v.as_text());
    case Value::Kind::Blob:
      return vmn::py::from_bytes(v.as_blob());
  }
  return vmn::py::none();
}

namespace {

// Binds every item of an iterable, in order.
vmn::py::Result<std::vector<Value>> bind_positional(PyObject* seq) {
  std::vector<Value> out;
  // A tuple or list is read by position, as its own iterator reads it (a
  // list's length is looked at again before each item, since binding may run
  // code that changes it), without an iterator object per statement.
  if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) {
    const bool tuple = PyTuple_CheckExact(seq);
    auto size = [&] { return tuple ? PyTuple_GET_SIZE(seq) : PyList_GET_SIZE(seq); };
    out.reserve(static_cast<size_t>(size()));
    for (Py_ssize_t i = 0; i < size(); ++i) {
      vmn::py::Ref item = vmn::py::Ref::borrow(tuple ? PyTuple_GET_ITEM(seq, i) : PyList_GET_ITEM(seq, i));
      out.push_back(VMN_TRY(bind_value(item.get())));
    }
    return out;
  }
  vmn::py::Ref it = VMN_TRY(vmn::py::checked(PyObject_GetIter(seq)));
  Py_ssize_t hint = PyObject_LengthHint(seq, 0);
  if (hint > 0) out.reserve(static_cast<size_t>(hint));
  if (hint < 0) PyErr_Clear();
  while (vmn::py::Ref item = vmn::py::Ref::steal(PyIter_Next(it.get()))) out.push_back(VMN_TRY(bind_value(item.get())));
  if (PyErr_Occurred()) return vmn::py::fetched();
  return out;
}

// Binds a dict's items by name. Binding can run Python code (__index__,
// __float__, isoformat) that changes the dict: the items are held while they
// are used, and a change is refused as iteration over a dict is.
vmn::py::Result<std::map<std::string, Value>> bind_named(PyObject* dict) {
  std::map<std::string, Value> out;
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0, seen = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    vmn::py::Ref key = vmn::py::Ref::borrow(k), value = vmn::py::Ref::borrow(v);
    if (++seen > size) return vmn::py::fail(PyExc_RuntimeError, "dictionary keys changed during iteration");
    std::string name = VMN_TRY(vmn::py::to_string(key.get()));
    Value bound = VMN_TRY(bind_value(value.get()));
    if (PyDict_Size(dict) != size)
      return vmn::py::fail(PyExc_RuntimeError, "dictionary changed size during iteration");
    out.insert_or_assign(std::move(name), std::move(bound));
  }
  return out;
}

}  // namespace

vmn::py::Result<engine::ExecResult> run_execute(const engine::SharedConnection& conn, std::string_view sql,
                                           PyObject* params) {
  std::vector<Value> positional;
  engine::NamedParams named;
  if (params && params != Py_None) {
    if (PyDict_Check(params)) {
      named = VMN_TRY(bind_named(params));
    } else {
      positional = VMN_TRY(bind_positional(params));
    }
  }
  auto out = vmn::py::allow_threads([&] {
    return conn.with([&](engine::BackingConnection& c) {
      return c.execute(sql, std::move(positional), std::move(named));
    });
  });
  if (!out) return std::unexpected(engine_error_to_pyerr(std::move(out.error())));
  return std::move(*out);
}

vmn::py::Result<engine::ExecResult> run_executemany(const engine::SharedConnection& conn,
                                               std::string_view sql, PyObject* seq_of_params) {
  std::vector<std::vector<Value>> rows;
  {
    vmn::py::Ref it = VMN_TRY(vmn::py::checked(PyObject_GetIter(seq_of_params)));
    while (vmn::py::Ref row = vmn::py::Ref::steal(PyIter_Next(it.get())))
      rows.push_back(VMN_TRY(bind_positional(row.get())));
    if (PyErr_Occurred()) return vmn::py::fetched();
  }
  auto out = vmn::py::allow_threads([&] {
    return conn.with([&](engine::BackingConnection& c) { return c.executemany(sql, std::move(rows)); });
  });
  if (!out) return std::unexpected(engine_error_to_pyerr(std::move(out.error())));
  return std::move(*out);
}

}  // namespace vmn::engine::py
