// Heap types created on first use, borrow errors, and module helpers.
#include <cstring>

#include "vmn/py.hpp"

namespace vmn::py {

static const char* short_name(const char* full) {
  const char* dot = std::strrchr(full, '.');
  return dot ? dot + 1 : full;
}

static PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  std::string msg = std::string("No constructor defined for ") + short_name(type->tp_name);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return nullptr;
}

Result<PyTypeObject*> TypeCell::create() {
  ClassSpec spec = make_spec_();
  std::vector<PyType_Slot> slots;
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.no_constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(no_constructor)});
  for (const PyType_Slot& s : spec.extra_slots) slots.push_back(s);
  slots.push_back({0, nullptr});
  // Not subclassable (no BASETYPE), no instance dict, no weakrefs, not GC-tracked.
  // A bare name (no module) would make the interpreter warn at creation, which
  // fails the import under -W error; create it dotted and drop __module__.
  const bool bare = std::strchr(spec.name, '.') == nullptr;
  std::string created_name = bare ? std::string("vorn_mcp_native.") + spec.name : spec.name;
  PyType_Spec ts{created_name.c_str(), static_cast<int>(spec.basicsize), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  PyObject* t = PyType_FromSpec(&ts);
  if (!t) return fetched();
  if (bare) {
    auto* tp = reinterpret_cast<PyTypeObject*>(t);
    if (PyDict_DelItemString(tp->tp_dict, "__module__") < 0) {
      Py_DECREF(t);
      return fetched();
    }
    tp->tp_name = spec.name;  // static storage, as ClassSpec names are
    PyType_Modified(tp);
  }
  if (type_) {  // filled meanwhile by a re-entrant call: keep the first
    Py_DECREF(t);
    return type_;
  }
  type_ = reinterpret_cast<PyTypeObject*>(t);
  return type_;
}

PyTypeObject* TypeCell::create_or_panic() {
  auto t = create();
  if (t) return *t;
  std::move(t.error()).restore();
  PyErr_Print();
  panic(std::string("failed to create type object for ") + short_name(make_spec_().name));
}

bool TypeCell::is_instance(PyObject* o) {
  auto t = get();
  if (!t) return false;
  return PyObject_TypeCheck(o, *t);
}

Error borrow_type_error(PyTypeObject* type, PyObject* self) {
  return conversion_error(self, short_name(type->tp_name));
}

Status add_to_module(PyObject* module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetched();
    PyErr_Clear();
    all = VMN_TRY(checked(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fetched();
  }
  if (!PyList_Check(all.get())) return std::unexpected(conversion_error(all.get(), "PyList"));
  Ref pyname = VMN_TRY(from_string(name));
  if (PyList_Append(all.get(), pyname.get()) < 0) {
    PyErr_Clear();
    panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module, name, value.get()) < 0) return fetched();
  return {};
}

Status add_function(PyObject* module, PyMethodDef* def) {
  Ref modname = VMN_TRY(checked(PyObject_GetAttrString(module, "__name__")));
  // Bound to the submodule, as module-level builtins are (fn.__self__ is the module).
  Ref fn = VMN_TRY(checked(PyCFunction_NewEx(def, module, modname.get())));
  return add_to_module(module, def->ml_name, std::move(fn));
}

}  // namespace vmn::py
