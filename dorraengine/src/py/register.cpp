// Registration of the vorn_mcp_native.engine submodule.
#include "classes.hpp"
#include "vmn/submodules.hpp"

namespace vmn::submodules {

py::Status register_engine(PyObject* module) {
  using namespace vmn::engine_py;
  struct Entry {
    const char* name;
    py::TypeCell& (*cell)();
  };
  const Entry classes[] = {{"Connection", connection_type}, {"Cursor", cursor_type}, {"Row", row_type},
                           {"RawConn", raw_conn_type},      {"IndexSnapshot", index_snapshot_type}};
  for (const Entry& e : classes) {
    PyTypeObject* t = VMN_TRY(e.cell().get());
    VMN_TRY(py::add_to_module(module, e.name, py::Ref::borrow(reinterpret_cast<PyObject*>(t))));
  }
  py::Ref fence = VMN_TRY(py::checked(snapshot_fence_error_type()));
  return py::add_to_module(module, "SnapshotFenceError", std::move(fence));
}

}  // namespace vmn::submodules
