// Registration of the vorn_mcp_native.hd submodule (filled in as it is built).
#include "vmn/submodules.hpp"

namespace vmn::submodules {

py::Status register_hd(PyObject* module) { return {}; }

}  // namespace vmn::submodules
