// Lazily built Python errors, panics and the trampolines' catch-all.
#include <cstdio>

#include "vmn/py.hpp"

namespace vmn::py {

// Takes ownership of the interpreter's current type, value and traceback, which clears the error
// indicator.
Error Error::fetch() {
  Error e;
  e.kind_ = Kind::Fetched;
  PyErr_Fetch(&e.type_, &e.value_, &e.tb_);
  if (!e.type_) {
    // A C API call failed without setting an exception; never lose the failure.
    e.kind_ = Kind::Static;
    e.type_ = PyExc_SystemError;
    e.msg_ = "error return without exception set";
  }
  return e;
}

// The class is stored without a new reference; the destructor releases nothing for Static errors,
// so `type` must outlive the error.
Error Error::make(PyObject* type, std::string msg) {
  Error e;
  e.kind_ = Kind::Static;
  e.type_ = type;
  e.msg_ = std::move(msg);
  return e;
}

// Only the getter is stored; the class is looked up when the error is restored.
Error Error::from_cell(TypeGetter getter, std::string msg) {
  Error e;
  e.kind_ = Kind::Cell;
  e.getter_ = getter;
  e.msg_ = std::move(msg);
  return e;
}

// The message stays empty; restore raises the class with None as its single argument.
Error Error::none_arg(PyObject* type) {
  Error e = make(type, {});
  e.none_arg_ = true;
  return e;
}

// Takes over the reference held by `exc`; whether the object really is an exception is checked
// only at restore.
Error Error::instance(Ref exc) {
  Error e;
  e.kind_ = Kind::Instance;
  e.value_ = exc.release();
  return e;
}

// Nulls the source's pointers so that the moved-from error's destructor releases nothing.
Error::Error(Error&& o) noexcept
    : kind_(o.kind_), type_(std::exchange(o.type_, nullptr)), value_(std::exchange(o.value_, nullptr)),
      tb_(std::exchange(o.tb_, nullptr)), getter_(o.getter_), msg_(std::move(o.msg_)),
      none_arg_(o.none_arg_) {}

// Destroys this error and rebuilds it in place from `o`. The self-check stops an error from
// releasing references it is about to read.
Error& Error::operator=(Error&& o) noexcept {
  if (this != &o) {
    this->~Error();
    new (this) Error(std::move(o));
  }
  return *this;
}

// Only Fetched and Instance errors own references. Static borrows its class, and Cell holds a
// getter rather than an object.
Error::~Error() {
  if (kind_ == Kind::Fetched) {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(tb_);
  } else if (kind_ == Kind::Instance) {
    Py_XDECREF(value_);
  }
}

PyObject* message_text(std::string_view msg) {
  // Invalid UTF-8 becomes \xNN escapes. The result is nullptr with the decode error set.
  return PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "backslashreplace");
}

static void raise_with_arg(PyObject* type, const std::string& msg, bool none_arg) {
  if (none_arg) {
    PyErr_SetObject(type, Py_None);
    return;
  }
  PyObject* arg = message_text(msg);
  // If the message or the instance cannot be built, that failure stays as the current exception in
  // place of the intended one.
  if (!arg) return;
  // SetObject with a tuple-free argument builds the instance from one argument.
  PyObject* exc = PyObject_CallOneArg(type, arg);
  Py_DECREF(arg);
  if (!exc) return;
  // Raises using the class of the instance that was actually created, rather than `type`.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

void Error::restore() && {
  switch (kind_) {
    case Kind::Fetched:
      // The pointers are handed to the interpreter and nulled, so the destructor does not release
      // them a second time.
      PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(tb_, nullptr));
      return;
    case Kind::Static:
      raise_with_arg(type_, msg_, none_arg_);
      return;
    case Kind::Cell: {
      PyObject* t = getter_();
      if (!t) return;  // the getter set its own exception
      raise_with_arg(t, msg_, none_arg_);
      // The getter returned a new reference; it is released once the exception is set.
      Py_DECREF(t);
      return;
    }
    case Kind::Instance: {
      PyObject* v = std::exchange(value_, nullptr);
      // A value that is not an exception instance is raised as a TypeError instead.
      if (PyExceptionInstance_Check(v)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(v)), v);
      } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
      }
      Py_DECREF(v);
      return;
    }
  }
}

bool Error::matches(PyObject* type) const {
  switch (kind_) {
    case Kind::Fetched:
    case Kind::Static:
      return type_ && PyErr_GivenExceptionMatches(type_, type);
    case Kind::Instance:
      return PyErr_GivenExceptionMatches(value_, type);
    case Kind::Cell:
      // A Cell error never matches, because answering would require calling the getter.
      return false;
  }
  return false;
}

// --- panics ----------------------------------------------------------------

void panic(std::string text) { throw Panic{std::move(text)}; }

PyObject* panic_exception_type() {
  // The class is cached once created. After a failure the cache stays null, so the next call tries
  // again.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "vorn_mcp_native.PanicException",
        "An internal failure of the native module (a broken invariant).\n\n"
        "Derives from BaseException so that `except Exception` does not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(const std::string& text) {
  PyObject* t = panic_exception_type();
  if (!t) return;
  PyObject* msg = message_text(text);
  if (!msg) return;
  PyErr_SetObject(t, msg);
  Py_DECREF(msg);
}

namespace detail {
void set_from_current_cxx_exception() noexcept {
  try {
    // Rethrows the exception currently being handled so it can be sorted by type; this must only
    // be called inside a catch block. std::bad_alloc is caught before std::exception, which it
    // derives from, so it becomes MemoryError rather than a panic.
    throw;
  } catch (const Panic& p) {
    raise_panic(p.text);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown panic");
  }
}
}  // namespace detail

}  // namespace vmn::py
