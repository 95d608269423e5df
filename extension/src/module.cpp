// PyInit_vorn_mcp_native: builds the module once per process and mounts the
// six submodules in their fixed order.
#include "vmn/py.hpp"
#include "vmn/submodules.hpp"

namespace {

using vmn::py::Ref;
using vmn::py::Result;
using vmn::py::Status;

// One submodule: its full dotted name, used as the key in sys.modules, the attribute name it gets
// on the parent, and the component function that fills the new empty module.
struct Submodule {
  const char* dotted;
  const char* attr;
  Status (*fill)(PyObject*);
};

// module_body builds and attaches the submodules in this order, and its second loop indexes this
// array in step with the modules it built.
constexpr Submodule kSubmodules[] = {
    {"vorn_mcp_native.embed", "embed", vmn::embed::py::register_submodule},
    {"vorn_mcp_native.graph", "graph", vmn::graph::py::register_submodule},
    {"vorn_mcp_native.vec", "vec", vmn::vec::py::register_submodule},
    {"vorn_mcp_native.hd", "hd", vmn::hd::py::register_submodule},
    {"vorn_mcp_native.store", "store", vmn::store::py::register_submodule},
    {"vorn_mcp_native.engine", "engine", vmn::engine::py::register_submodule},
};

// Size 0, no methods and no hooks: all the module's content is added by module_body.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vorn_mcp_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Process-wide: the first interpreter and the module built for it.
int64_t g_interpreter_id = -1;
PyObject* g_module = nullptr;

// Attaches every submodule to the parent before registering any in sys.modules. A failure part way
// returns its error, and the attributes already set stay on the parent.
Status module_body(PyObject* parent) {
  std::vector<Ref> subs;
  for (const Submodule& s : kSubmodules) {
    Ref m = VMN_TRY(vmn::py::checked(PyModule_New(s.dotted)));
    // A plain module: no docstring attribute value beyond None, no file.
    VMN_TRY(s.fill(m.get()));
    // The parent gets its own reference through clone, while m stays in subs for the sys.modules
    // step.
    VMN_TRY(vmn::py::add_to_module(parent, s.attr, m.clone()));
    subs.push_back(std::move(m));
  }
  Ref sys = VMN_TRY(vmn::py::checked(PyImport_ImportModule("sys")));
  Ref modules = VMN_TRY(vmn::py::checked(PyObject_GetAttrString(sys.get(), "modules")));
  if (!PyDict_Check(modules.get()))
    return std::unexpected(vmn::py::conversion_error(modules.get(), "PyDict"));
  // subs[i] matches kSubmodules[i], because each pass of the first loop pushes one entry in array
  // order.
  for (size_t i = 0; i < subs.size(); ++i) {
    if (PyDict_SetItemString(modules.get(), kSubmodules[i].dotted, subs[i].get()) < 0)
      return vmn::py::fetched();
  }
  return {};
}

Result<Ref> init() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) return vmn::py::fetched();
  // The first interpreter to import claims the module, and any other one gets ImportError.
  if (g_interpreter_id == -1) g_interpreter_id = id;
  if (g_interpreter_id != id)
    return vmn::py::fail(PyExc_ImportError,
                         "vorn_mcp_native does not support sub-interpreters; it can only be "
                         "imported once per process, in the main interpreter");
  // A repeat import in the same interpreter returns the cached module rather than building a
  // second one.
  if (g_module) return Ref::borrow(g_module);
  Ref m = VMN_TRY(vmn::py::checked(PyModule_Create2(&module_def, PYTHON_API_VERSION)));
  VMN_TRY(module_body(m.get()));
  // g_module holds one owned reference that is never released.
  if (!g_module) g_module = m.clone().release();
  return Ref::borrow(g_module);
}

}  // namespace

PyMODINIT_FUNC PyInit_vorn_mcp_native(void) {
  return vmn::py::trampoline([] { return init(); });
}
