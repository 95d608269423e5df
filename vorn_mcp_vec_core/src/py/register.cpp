// Registration of the vorn_mcp_native.vec submodule: one class, ExactIndex.
#include "exact_index.hpp"
#include "vmn/submodules.hpp"

namespace vmn::vec::py {

vmn::py::Status register_submodule(PyObject* module) { return register_class(module); }

}  // namespace vmn::vec::py
