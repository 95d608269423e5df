// The binding layer: a thin RAII layer over the CPython C API, written once and
// used by every submodule.
//
// Conventions it enforces:
//  - A Python call enters through `trampoline` (or one of its slot variants),
//    which runs the body under a panic guard and turns the body's `Error` into
//    the interpreter's current exception only at the very end of the call.
//  - `Error` values are built lazily: a class (or a getter for a class cell)
//    plus a message. Nothing is allocated in the interpreter until raised.
//  - Internal failures that "cannot happen" call `panic`, which reaches Python
//    as `PanicException`, a BaseException subclass, never as Exception.
//  - Nothing here throws across a module boundary: C++ exceptions are confined
//    to the trampolines, which catch everything.
//
// Thread-safety: everything here needs the interpreter lock, except what runs
// inside `allow_threads`, which must touch no Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vmn/platform/try.hpp"

namespace vmn::py {

// ---------------------------------------------------------------------------
// Owned references.

// Move-only owner of one strong reference (may be empty).
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* o = p_;
    p_ = nullptr;
    return o;
  }
  Ref clone() const { return borrow(p_); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors.

// A Python exception waiting to be raised. Either fetched from the interpreter
// (after a C API call failed), or a class plus one argument to be built when
// the call returns to the interpreter.
class Error {
 public:
  using TypeGetter = PyObject* (*)();  // new reference, or nullptr with an exception set

  // Takes the interpreter's current exception (one must be set; if none is,
  // a SystemError is recorded so the failure is never silent).
  static Error fetch();
  // A built-in or otherwise immortal class (PyExc_ValueError, ...), message argument.
  static Error make(PyObject* type, std::string msg);
  // A class taken from a cell at raise time, message argument.
  static Error from_cell(TypeGetter getter, std::string msg);
  // A class with None as its single argument (StopIteration at the end of iteration).
  static Error none_arg(PyObject* type);
  // An exception instance that already exists.
  static Error instance(Ref exc);

  Error(Error&&) noexcept;
  Error& operator=(Error&&) noexcept;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error();

  // Sets this error as the interpreter's current exception (consumes it).
  void restore() &&;
  // True when the error's class is (a subclass of) `type`; materialises nothing.
  bool matches(PyObject* type) const;
  // The message of a lazily built error (empty for fetched ones).
  const std::string& message() const { return msg_; }

 private:
  Error() = default;
  enum class Kind { Fetched, Static, Cell, Instance };
  Kind kind_ = Kind::Static;
  PyObject* type_ = nullptr;       // owned for Fetched; borrowed (immortal) for Static
  PyObject* value_ = nullptr;      // Fetched: owned value; Instance: owned instance
  PyObject* tb_ = nullptr;         // Fetched: owned traceback
  TypeGetter getter_ = nullptr;
  std::string msg_;
  bool none_arg_ = false;
};

// The text of an exception message as a str (new reference, or nullptr with
// an exception set). A message may quote bytes read from a damaged or foreign
// file; they show as \xNN escapes, so reporting them never turns into a
// UnicodeDecodeError that hides the error being reported.
PyObject* message_text(std::string_view msg);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(PyObject* type, std::string msg) {
  return std::unexpected(Error::make(type, std::move(msg)));
}
inline std::unexpected<Error> fetched() { return std::unexpected(Error::fetch()); }
inline Result<Ref> checked(PyObject* o) {
  if (!o) return fetched();
  return Ref::steal(o);
}

// ---------------------------------------------------------------------------
// Panics: broken invariants, never expected input.

struct Panic {
  std::string text;
};
[[noreturn]] void panic(std::string text);
// The PanicException class (a BaseException subclass), created on first use.
PyObject* panic_exception_type();
// Sets PanicException(text) as the current exception.
void raise_panic(const std::string& text);

// ---------------------------------------------------------------------------
// Call trampolines. Each runs `body` under the panic guard.

namespace detail {
void set_from_current_cxx_exception() noexcept;
}

// For functions and methods: body returns Result<Ref>.
template <class F>
PyObject* trampoline(F&& body) noexcept {
  try {
    Result<Ref> r = body();
    if (r) return r->release();
    std::move(r.error()).restore();
  } catch (...) {
    detail::set_from_current_cxx_exception();
  }
  return nullptr;
}

// For slots returning int (setters, sq_length style with -1 on error): body
// returns Result<T> convertible to the slot's return type.
template <class T, class F>
T trampoline_value(T error_value, F&& body) noexcept {
  try {
    Result<T> r = body();
    if (r) return *r;
    std::move(r.error()).restore();
  } catch (...) {
    detail::set_from_current_cxx_exception();
  }
  return error_value;
}

// For tp_dealloc: a panic goes to the unraisable hook with `obj` as context.
template <class F>
void trampoline_dealloc(PyObject* obj, F&& body) noexcept {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);  // dealloc must not clobber a pending exception
  try {
    body();
  } catch (...) {
    detail::set_from_current_cxx_exception();
    PyErr_WriteUnraisable(obj);
  }
  PyErr_Restore(t, v, tb);
}

// ---------------------------------------------------------------------------
// Releasing the interpreter lock. `f` must not touch any Python object.

template <class F>
auto allow_threads(F&& f) -> decltype(f()) {
  struct Reacquire {
    PyThreadState* s;
    ~Reacquire() { PyEval_RestoreThread(s); }
  } guard{PyEval_SaveThread()};
  return f();
}

// ---------------------------------------------------------------------------
// Argument extraction.

// The parameters of one callable, from its text signature's shape:
// Signature("ExactIndex.knn_query", {"data", "k=", "num_threads=", "filter="})
// where a trailing "=" marks an optional parameter. Produces the
// interpreter's own wording for count and keyword errors.
class Signature {
 public:
  Signature(const char* qualname, std::initializer_list<const char*> params);

  size_t size() const { return names_.size(); }
  // Fills `out` (size() slots) with borrowed pointers; absent optionals are nullptr.
  Status parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out) const;
  // For tp_new/tp_init style (args tuple, kwargs dict).
  Status parse_tuple(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) const;
  const std::string& name(size_t i) const { return names_[i]; }

 private:
  std::string qualname_;
  std::vector<std::string> names_;
  size_t required_ = 0;
};

// Re-labels a TypeError from a conversion as "argument '<name>': <message>";
// any other exception passes unchanged.
Error arg_error(const char* name, Error e);

// Conversions. Each returns the value, or the error the interpreter would give
// (TypeError for the wrong kind; OverflowError for an integer out of range).
Result<int64_t> to_i64(PyObject* o);
Result<uint64_t> to_u64(PyObject* o);
Result<int32_t> to_i32(PyObject* o);
Result<uint32_t> to_u32(PyObject* o);
Result<size_t> to_usize(PyObject* o);
Result<double> to_f64(PyObject* o);
Result<float> to_f32(PyObject* o);
Result<bool> to_bool(PyObject* o);          // exactly bool (and NumPy bool scalars)
Result<std::string> to_string(PyObject* o);  // str (or subclass) -> UTF-8
Result<std::string_view> to_string_view(PyObject* o);  // borrowed from the str's UTF-8 cache
Result<std::vector<uint8_t>> to_bytes(PyObject* o);    // bytes (or subclass)
// A sequence (not str) converted item by item with `conv`.
template <class T, class Conv>
Result<std::vector<T>> to_vector(PyObject* o, Conv conv);

// Extracts with the argument-name prefix on a TypeError.
template <class Conv>
auto arg(const char* name, PyObject* o, Conv conv) -> decltype(conv(o)) {
  auto r = conv(o);
  if (!r) return std::unexpected(arg_error(name, std::move(r).error()));
  return r;
}

// The message of a failed conversion of `o` to `target`
// ("'int' object cannot be converted to 'str'").
std::string conversion_message(PyObject* o, std::string_view target);
Error conversion_error(PyObject* o, std::string_view target);

// Python objects from native values.
Result<Ref> from_i64(int64_t v);
Result<Ref> from_u64(uint64_t v);
Result<Ref> from_f64(double v);
Result<Ref> from_bool(bool v);
Result<Ref> from_string(std::string_view s);
Result<Ref> from_bytes(std::span<const uint8_t> b);
Ref none();

// ---------------------------------------------------------------------------
// Heap types with borrow checking.

// The layout every class instance starts with. `Native` follows it and is
// built with placement new and destroyed in the dealloc slot.
struct ObjectHead {
  PyObject_HEAD
  intptr_t borrow;  // 0 free, n > 0 shared borrows, -1 exclusive
};

template <class Native>
struct Object {
  ObjectHead head;
  Native native;
};

// A class object created on first use. `spec` describes the class; the
// type's full name is spec.name ("vorn_mcp_native.vec.ExactIndex").
struct ClassSpec {
  const char* name;        // full dotted name
  const char* doc;         // class docstring (nullptr for none)
  Py_ssize_t basicsize;    // sizeof(Object<Native>)
  PyMethodDef* methods;    // may be nullptr
  PyGetSetDef* getset;     // may be nullptr
  std::vector<PyType_Slot> extra_slots;  // tp_dealloc, tp_new, mp_subscript, ...
  bool no_constructor = true;  // install a tp_new raising "No constructor defined for <name>"
};

class TypeCell {
 public:
  explicit TypeCell(ClassSpec (*make_spec)()) : make_spec_(make_spec) {}
  // Borrowed reference to the class, creating it on the first call. Inline:
  // every member of every class asks for its class on entry.
  Result<PyTypeObject*> get() {
    if (type_) [[likely]] return type_;
    return create();
  }
  // As `get`, but a failure prints the error and panics with
  // "failed to create type object for <short name>".
  PyTypeObject* get_or_panic() {
    if (type_) [[likely]] return type_;
    return create_or_panic();
  }
  bool is_instance(PyObject* o);

 private:
  Result<PyTypeObject*> create();
  PyTypeObject* create_or_panic();

  ClassSpec (*make_spec_)();
  PyTypeObject* type_ = nullptr;
};

template <class Native>
class SharedBorrow;
template <class Native>
class ExclusiveBorrow;

// Borrows `self` as an instance of the cell's class. A wrong type gives the
// conversion TypeError naming the class; a conflicting borrow gives RuntimeError
// "Already borrowed" / "Already mutably borrowed".
template <class Native>
Result<SharedBorrow<Native>> borrow_shared(TypeCell& cell, PyObject* self);
template <class Native>
Result<ExclusiveBorrow<Native>> borrow_mut(TypeCell& cell, PyObject* self);

template <class Native>
class SharedBorrow {
 public:
  explicit SharedBorrow(Object<Native>* o) : o_(o) { ++o_->head.borrow; }
  SharedBorrow(SharedBorrow&& b) noexcept : o_(std::exchange(b.o_, nullptr)) {}
  SharedBorrow(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (o_) --o_->head.borrow;
  }
  const Native& operator*() const { return o_->native; }
  const Native* operator->() const { return &o_->native; }
  Native& mut() const { return o_->native; }  // for fields with their own locking
  PyObject* object() const { return reinterpret_cast<PyObject*>(o_); }

 private:
  Object<Native>* o_;
};

template <class Native>
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(Object<Native>* o) : o_(o) { o_->head.borrow = -1; }
  ExclusiveBorrow(ExclusiveBorrow&& b) noexcept : o_(std::exchange(b.o_, nullptr)) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (o_) o_->head.borrow = 0;
  }
  Native& operator*() const { return o_->native; }
  Native* operator->() const { return &o_->native; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(o_); }

 private:
  Object<Native>* o_;
};

Error borrow_type_error(PyTypeObject* type, PyObject* self);

template <class Native>
Result<SharedBorrow<Native>> borrow_shared(TypeCell& cell, PyObject* self) {
  PyTypeObject* t = VMN_TRY(cell.get());
  if (!PyObject_TypeCheck(self, t)) return std::unexpected(borrow_type_error(t, self));
  auto* o = reinterpret_cast<Object<Native>*>(self);
  if (o->head.borrow < 0) return fail(PyExc_RuntimeError, "Already mutably borrowed");
  return SharedBorrow<Native>(o);
}

template <class Native>
Result<ExclusiveBorrow<Native>> borrow_mut(TypeCell& cell, PyObject* self) {
  PyTypeObject* t = VMN_TRY(cell.get());
  if (!PyObject_TypeCheck(self, t)) return std::unexpected(borrow_type_error(t, self));
  auto* o = reinterpret_cast<Object<Native>*>(self);
  if (o->head.borrow != 0) return fail(PyExc_RuntimeError, "Already borrowed");
  return ExclusiveBorrow<Native>(o);
}

// Allocates an instance of the cell's class and moves `native` into it.
template <class Native>
Result<Ref> new_object(TypeCell& cell, Native&& native) {
  PyTypeObject* t = cell.get_or_panic();
  PyObject* raw = t->tp_alloc(t, 0);
  if (!raw) return fetched();  // `native` is destroyed by the caller's scope
  auto* o = reinterpret_cast<Object<Native>*>(raw);
  o->head.borrow = 0;
  new (&o->native) Native(std::move(native));
  return Ref::steal(raw);
}

// As `new_object`, but Native is built in place from `args` only once the
// instance exists, so a failed allocation leaves what `args` name untouched
// (a caller may pass something to move from and keep it on failure).
template <class Native, class... Args>
Result<Ref> emplace_object(TypeCell& cell, Args&&... args) {
  PyTypeObject* t = cell.get_or_panic();
  PyObject* raw = t->tp_alloc(t, 0);
  if (!raw) return fetched();
  auto* o = reinterpret_cast<Object<Native>*>(raw);
  o->head.borrow = 0;
  new (&o->native) Native{std::forward<Args>(args)...};
  return Ref::steal(raw);
}

// The standard dealloc body: destroys Native, then frees the instance.
template <class Native>
void dealloc_object(PyObject* self) {
  trampoline_dealloc(self, [&] {
    auto* o = reinterpret_cast<Object<Native>*>(self);
    o->native.~Native();
  });
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);  // heap types own a reference from each instance
}

// ---------------------------------------------------------------------------
// Modules.

// Appends `name` to module.__all__ (creating the list) and sets the attribute.
Status add_to_module(PyObject* module, const char* name, Ref value);
// Adds a module-level function; `def` must live for the process.
Status add_function(PyObject* module, PyMethodDef* def);

// ---------------------------------------------------------------------------
// NumPy.

// Imports the NumPy C API once (lazily, under the interpreter lock).
Status numpy_ready();

}  // namespace vmn::py

#include "vmn/py_inl.hpp"
