// Registration of the vorn_mcp_native.graph submodule (filled in as it is built).
#include "vmn/submodules.hpp"

namespace vmn::submodules {

py::Status register_graph(PyObject* module) { return {}; }

}  // namespace vmn::submodules
