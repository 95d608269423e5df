// Registration of the vorn_mcp_native.store submodule: one class, Store.
#include "py/store_object.hpp"
#include "vmn/submodules.hpp"

namespace vmn::store::py {

vmn::py::Status register_submodule(PyObject* module) { return register_class(module); }

}  // namespace vmn::store::py
