// Registration of the vorn_mcp_native.engine submodule.
#include "classes.hpp"
#include "vmn/submodules.hpp"

namespace vmn::engine::py {

// Adds the five engine classes to the submodule under their Python names, each type object coming
// from its cell's get(), then adds the snapshot fence exception type. The first failing step stops
// the loop and its error is returned, so later entries are not added.
vmn::py::Status register_submodule(PyObject* module) {
  struct Entry {
    const char* name;
    vmn::py::TypeCell& (*cell)();
  };
  const Entry classes[] = {{"Connection", connection_type}, {"Cursor", cursor_type}, {"Row", row_type},
                           {"RawConn", raw_conn_type},      {"IndexSnapshot", index_snapshot_type}};
  for (const Entry& e : classes) {
    PyTypeObject* t = VMN_TRY(e.cell().get());
    VMN_TRY(vmn::py::add_to_module(module, e.name, vmn::py::Ref::borrow(reinterpret_cast<PyObject*>(t))));
  }
  vmn::py::Ref fence = VMN_TRY(vmn::py::checked(snapshot_fence_error_type()));
  return vmn::py::add_to_module(module, "SnapshotFenceError", std::move(fence));
}

}  // namespace vmn::engine::py
