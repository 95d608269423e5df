// The exception classes the engine raises: SnapshotFenceError, created here,
// and the host's classes, found in vorn_mcp.errors.
#include "classes.hpp"

namespace vmn::engine::py {

namespace {

PyObject* g_operational = nullptr;     // vorn_mcp.errors.OperationalError
PyObject* g_programming = nullptr;     // vorn_mcp.errors.ProgrammingError
PyObject* g_snapshot_fence = nullptr;  // vorn_mcp_native.engine.SnapshotFenceError

constexpr const char kSnapshotFenceDoc[] =
    "A read-only snapshot fence tripped under a concurrent checkpoint; retry the read. "
    "It subclasses vorn_mcp.errors.OperationalError so that a broad `except OperationalError` "
    "still catches it, while new code matches this exact class.";

// "<class name>: <message>" of the current exception, which is cleared.
std::string describe_current_exception() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  std::string out = t ? reinterpret_cast<PyTypeObject*>(t)->tp_name : "unknown error";
  if (const char* dot = strrchr(out.c_str(), '.')) out = std::string(dot + 1);
  PyObject* s = v ? PyObject_Str(v) : nullptr;
  const char* c = s ? PyUnicode_AsUTF8(s) : nullptr;
  out += ": ";
  out += c ? c : "<unprintable>";
  PyErr_Clear();
  Py_XDECREF(s);
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  return out;
}

// Fills `cell` with vorn_mcp.errors.<name>, which must be a class; a failure
// is a panic naming the class and the cause.
PyObject* host_class(PyObject*& cell, const char* name) {
  if (cell) return Py_NewRef(cell);
  PyObject* mod = PyImport_ImportModule("vorn_mcp.errors");
  PyObject* cls = mod ? PyObject_GetAttrString(mod, name) : nullptr;
  Py_XDECREF(mod);
  if (cls && !PyType_Check(cls)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyType'", Py_TYPE(cls)->tp_name);
    Py_CLEAR(cls);
  }
  if (!cls)
    vmn::py::panic(std::string("failed to import exception vorn_mcp.errors.") + name + ": " +
              describe_current_exception());
  if (!cell) cell = cls;  // the first stored value wins
  else Py_DECREF(cls);
  return Py_NewRef(cell);
}

}  // namespace

PyObject* operational_error_type() { return host_class(g_operational, "OperationalError"); }
PyObject* programming_error_type() { return host_class(g_programming, "ProgrammingError"); }

PyObject* snapshot_fence_error_type() {
  if (g_snapshot_fence) return Py_NewRef(g_snapshot_fence);
  PyObject* base = operational_error_type();
  PyObject* cls = PyErr_NewExceptionWithDoc("vorn_mcp_native.engine.SnapshotFenceError",
                                            kSnapshotFenceDoc, base, nullptr);
  Py_DECREF(base);
  if (!cls) {
    PyErr_Clear();
    vmn::py::panic("Failed to initialize new exception type.");
  }
  if (!g_snapshot_fence) g_snapshot_fence = cls;
  else Py_DECREF(cls);
  return Py_NewRef(g_snapshot_fence);
}

vmn::py::Error engine_error_to_pyerr(engine::EngineError err) {
  std::string message = err.to_string();
  if (err.error_class() == engine::ErrorClass::SnapshotFence)
    return vmn::py::Error::from_cell(snapshot_fence_error_type, std::move(message));
  const char* attr = err.error_class() == engine::ErrorClass::Programming ? "ProgrammingError"
                     : err.error_class() == engine::ErrorClass::Storage   ? "DatabaseError"
                                                                          : "OperationalError";
  // Looked up afresh each time: the host may replace its classes, and any
  // failure on the way degrades to RuntimeError with the same text.
  vmn::py::Ref mod = vmn::py::Ref::steal(PyImport_ImportModule("vorn_mcp.errors"));
  vmn::py::Ref cls = mod ? vmn::py::Ref::steal(PyObject_GetAttrString(mod.get(), attr)) : vmn::py::Ref();
  vmn::py::Ref arg = cls ? vmn::py::Ref::steal(vmn::py::message_text(message))
                    : vmn::py::Ref();
  vmn::py::Ref exc = arg ? vmn::py::Ref::steal(PyObject_CallOneArg(cls.get(), arg.get())) : vmn::py::Ref();
  if (!exc) {
    // A MemoryError or an interrupt while building the exception is not
    // the host's fault and must not be disguised as the engine's error.
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
      return vmn::py::Error::fetch();
    PyErr_Clear();
    return vmn::py::Error::make(PyExc_RuntimeError, std::move(message));
  }
  return vmn::py::Error::instance(std::move(exc));
}

namespace {

// ProgrammingError for a closed object; when the host class cannot be had,
// RuntimeError carries the same text rather than a panic.
PyObject* closed_error_type() {
  if (g_programming) return Py_NewRef(g_programming);
  PyObject* mod = PyImport_ImportModule("vorn_mcp.errors");
  PyObject* cls = mod ? PyObject_GetAttrString(mod, "ProgrammingError") : nullptr;
  Py_XDECREF(mod);
  if (!cls || !PyType_Check(cls)) {
    Py_XDECREF(cls);
    PyErr_Clear();
    return Py_NewRef(PyExc_RuntimeError);
  }
  if (!g_programming) g_programming = cls;
  else Py_DECREF(cls);
  return Py_NewRef(g_programming);
}

}  // namespace

vmn::py::Error closed_error(const char* text) { return vmn::py::Error::from_cell(closed_error_type, text); }

}  // namespace vmn::engine::py
