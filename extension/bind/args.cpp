// Argument extraction with the interpreter's own wording for count and
// keyword errors, and conversions of single values.
#include <emmintrin.h>

#include <cstring>

#include "vmn/py.hpp"

namespace vmn::py {

// A name ending in '=' is optional, and the '=' is dropped. required_ counts only the leading
// plain names, so {"a", "b", "c="} gives required_ 2. A plain name after an optional one is not
// counted.
Signature::Signature(const char* qualname, std::initializer_list<const char*> params)
    : qualname_(qualname) {
  bool seen_optional = false;
  for (const char* p : params) {
    std::string n(p);
    bool optional = !n.empty() && n.back() == '=';
    if (optional) n.pop_back();
    if (!optional && !seen_optional) ++required_;
    seen_optional |= optional;
    names_.push_back(std::move(n));
  }
}

static std::string quoted_list(const std::vector<std::string>& names) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as the interpreter words it.
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// out needs one slot per name. Positional pointers come first, then the value for the k-th name of
// kwnames at args[nargs + k]. Slots receive the pointers as given, with no reference taken, and
// optional ones not passed stay null. For example, with required_ 1 and three names, four
// positional arguments fail with "f() takes from 1 to 3 positional arguments but 4 were given".
Status Signature::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        std::span<PyObject*> out) const {
  const size_t n = names_.size();
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  const size_t given = static_cast<size_t>(nargs);
  if (given > n) {
    std::string takes;
    if (required_ == n)
      takes = std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
    else
      takes = "from " + std::to_string(required_) + " to " + std::to_string(n) + " positional arguments";
    return fail(PyExc_TypeError, qualname_ + "() takes " + takes + " but " + std::to_string(given) +
                                     (given == 1 ? " was given" : " were given"));
  }
  for (size_t i = 0; i < given; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* kname = PyUnicode_AsUTF8(key);
      if (!kname) return fetched();
      size_t idx = n;
      // A keyword name is compared as a whole string with every parameter. An unknown name, or one
      // whose slot is already filled by position, fails.
      for (size_t i = 0; i < n; ++i)
        if (names_[i] == kname) idx = i;
      if (idx == n)
        return fail(PyExc_TypeError,
                    qualname_ + "() got an unexpected keyword argument '" + kname + "'");
      if (out[idx])
        return fail(PyExc_TypeError, qualname_ + "() got multiple values for argument '" + kname + "'");
      out[idx] = args[nargs + k];
    }
  }
  std::vector<std::string> missing;
  // Only the leading required slots are checked, and missing names are listed in order, e.g. "f()
  // missing 2 required positional arguments: 'a' and 'b'".
  for (size_t i = 0; i < required_; ++i)
    if (!out[i]) missing.push_back(names_[i]);
  if (!missing.empty()) {
    std::string what = missing.size() == 1 ? " required positional argument: "
                                           : " required positional arguments: ";
    return fail(PyExc_TypeError, qualname_ + "() missing " + std::to_string(missing.size()) + what +
                                     quoted_list(missing));
  }
  return {};
}

// Adapts the tuple-and-dict call form to parse: the positional items, then the dict's values in
// its iteration order, with a new tuple of the matching keys. Each key gets its own reference
// because PyTuple_SET_ITEM takes over the one it is given. flat holds borrowed pointers, valid
// while args and kwargs live.
Status Signature::parse_tuple(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) const {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  std::vector<PyObject*> flat;
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = VMN_TRY(checked(PyTuple_New(PyDict_GET_SIZE(kwargs))));
    PyObject *key, *value;
    Py_ssize_t pos = 0, i = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), i++, key);
      flat.push_back(value);
    }
  }
  return parse(flat.data(), nargs, kwnames.get(), out);
}

Error arg_error(const char* name, Error e) {
  // Errors other than TypeError pass through unchanged.
  if (!e.matches(PyExc_TypeError)) return e;
  // Rebuild as "argument '<name>': <message>" with the original message.
  Ref value;
  std::string msg = e.message();
  // When the Error holds no message text, it is made the interpreter's current exception, fetched
  // and turned to text with str(). If that also fails, the message is left empty.
  if (msg.empty()) {
    std::move(e).restore();
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyObject* s = v ? PyObject_Str(v) : nullptr;
    const char* c = s ? PyUnicode_AsUTF8(s) : nullptr;
    msg = c ? c : "";
    if (!c) PyErr_Clear();
    Py_XDECREF(s);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
  }
  // Example: name limit with "'str' object cannot be converted to 'bool'" gives "argument 'limit':
  // 'str' object cannot be converted to 'bool'".
  return Error::make(PyExc_TypeError, std::string("argument '") + name + "': " + msg);
}

std::string conversion_message(PyObject* o, std::string_view target) {
  return std::string("'") + Py_TYPE(o)->tp_name + "' object cannot be converted to '" +
         std::string(target) + "'";
}

Error conversion_error(PyObject* o, std::string_view target) {
  return Error::make(PyExc_TypeError, conversion_message(o, target));
}

// --- conversions -------------------------------------------------------------

static Result<Ref> index_of(PyObject* o) {
  // An int is used as is; any other object goes through __index__, so a float is refused with the
  // interpreter's TypeError.
  if (PyLong_Check(o)) return Ref::borrow(o);
  return checked(PyNumber_Index(o));
}

Result<int64_t> to_i64(PyObject* o) {
  Ref i = VMN_TRY(index_of(o));
  // -1 is also a valid result, so only a pending exception marks failure. Values outside long long
  // raise the interpreter's OverflowError.
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) return fetched();
  return static_cast<int64_t>(v);
}

Result<uint64_t> to_u64(PyObject* o) {
  Ref i = VMN_TRY(index_of(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // Negative ints and values above the unsigned range fail here with the interpreter's
  // OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetched();
  return static_cast<uint64_t>(v);
}

static std::unexpected<Error> out_of_range() {
  return fail(PyExc_OverflowError, "out of range integral type conversion attempted");
}

Result<int32_t> to_i32(PyObject* o) {
  int64_t v = VMN_TRY(to_i64(o));
  // The value is narrowed through int64, so 2147483648 passes to_i64 and then fails here.
  if (v < INT32_MIN || v > INT32_MAX) return out_of_range();
  return static_cast<int32_t>(v);
}

Result<uint32_t> to_u32(PyObject* o) {
  uint64_t v = VMN_TRY(to_u64(o));
  if (v > UINT32_MAX) return out_of_range();
  return static_cast<uint32_t>(v);
}

Result<size_t> to_usize(PyObject* o) { return to_u64(o); }

Result<double> to_f64(PyObject* o) {
  // The same sentinel rule as to_i64 applies: -1.0 is a real value unless an exception is pending.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return fetched();
  return v;
}

Result<float> to_f32(PyObject* o) { return static_cast<float>(VMN_TRY(to_f64(o))); }

Result<bool> to_bool(PyObject* o) {
  // Only the two bool singletons and NumPy's bool scalar are taken; ints such as 0 or 1 are
  // refused.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy's bool scalar is not a bool subclass; accept it by name.
  if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.bool") == 0 ||
      std::strcmp(Py_TYPE(o)->tp_name, "numpy.bool_") == 0) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return fetched();
    return t == 1;
  }
  return std::unexpected(conversion_error(o, "bool"));
}

Result<std::string_view> to_string_view(PyObject* o) {
  // The view points into the str object's own UTF-8 buffer, so it is valid only while o lives.
  if (!PyUnicode_Check(o)) return std::unexpected(conversion_error(o, "str"));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return fetched();
  return std::string_view(s, static_cast<size_t>(n));
}

Result<std::string> to_string(PyObject* o) { return std::string(VMN_TRY(to_string_view(o))); }

Result<std::vector<uint8_t>> to_bytes(PyObject* o) {
  // Only bytes and its subclasses are accepted; bytearray and memoryview are refused.
  if (!PyBytes_Check(o)) return std::unexpected(conversion_error(o, "bytes"));
  auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
  return std::vector<uint8_t>(p, p + PyBytes_GET_SIZE(o));
}

Result<Ref> from_i64(int64_t v) { return checked(PyLong_FromLongLong(v)); }
Result<Ref> from_u64(uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
Result<Ref> from_f64(double v) { return checked(PyFloat_FromDouble(v)); }
Result<Ref> from_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
// Copies `s` to `to` and says whether every byte of it is ASCII: the check
// and the copy in one pass, sixteen bytes at a time, stopping at the first
// block that is not. CPython's UTF-8 decoder goes a word at a time and,
// when the bytes do not start on a word, checks them all before it copies
// them; a document's body is a few kilobytes anywhere in a page, and its
// decode took a sixth of a filter's time.
static bool copy_if_ascii(std::string_view s, char* to) {
  const char* from = s.data();
  const size_t size = s.size();
  size_t i = 0;
  // Each pass checks 64 bytes as four 16-byte blocks. The movemask of their OR is non-zero if any
  // byte has its top bit set, and the blocks are stored only after that check. On false, to may
  // hold the blocks already copied. Example: 100 bytes take one 64-byte pass, then 36 single
  // bytes.
  for (; i + 64 <= size; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
  }
  for (; i < size; ++i) {
    if (static_cast<unsigned char>(from[i]) >= 0x80) return false;
    to[i] = from[i];
  }
  return true;
}

Result<Ref> from_string(std::string_view s) {
  // Short texts keep CPython's path, which hands out its shared str for
  // the empty one and for a single character.
  if (s.size() >= 64) {
    // The string is made with maxchar 127, so its data buffer holds one byte per character and can
    // take the copy directly. If any byte is not ASCII, o is dropped and the bytes are decoded as
    // UTF-8 below, which also reports invalid UTF-8.
    Ref o = VMN_TRY(checked(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127)));
    if (copy_if_ascii(s, static_cast<char*>(PyUnicode_DATA(o.get())))) return o;
  }
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Result<Ref> from_bytes(std::span<const uint8_t> b) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                           static_cast<Py_ssize_t>(b.size())));
}
Ref none() { return Ref::borrow(Py_None); }

}  // namespace vmn::py
