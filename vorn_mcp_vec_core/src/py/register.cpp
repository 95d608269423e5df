// Registration of the vorn_mcp_native.vec submodule (filled in as it is built).
#include "vmn/submodules.hpp"

namespace vmn::submodules {

py::Status register_vec(PyObject* module) { return {}; }

}  // namespace vmn::submodules
