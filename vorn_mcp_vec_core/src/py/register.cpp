// Registration of the vorn_mcp_native.vec submodule: one class, ExactIndex.
#include "exact_index.hpp"
#include "vmn/submodules.hpp"

namespace vmn::submodules {

py::Status register_vec(PyObject* module) { return vec::binding::register_class(module); }

}  // namespace vmn::submodules
