// Registration of the vorn_mcp_native.store submodule: one class, Store.
#include "py/store_object.hpp"
#include "vmn/submodules.hpp"

namespace vmn::submodules {

py::Status register_store(PyObject* module) { return vmn::store::binding::register_class(module); }

}  // namespace vmn::submodules
