// Template bodies of the binding layer; included by vmn/py.hpp only.
#pragma once

namespace vmn::py {

template <class T, class Conv>
Result<std::vector<T>> to_vector(PyObject* o, Conv conv) {
  // A sequence only: a set or a dict would give its items in hash order and
  // a generator or iterator whatever it yields, so items would be paired with
  // the wrong partners. A str is a sequence of characters, never of values.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::unexpected(conversion_error(o, "Sequence"));
  std::string msg = conversion_message(o, "Sequence");
  Ref seq = VMN_TRY(checked(PySequence_Fast(o, msg.c_str())));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(VMN_TRY(conv(items[i])));
  return out;
}

}  // namespace vmn::py
