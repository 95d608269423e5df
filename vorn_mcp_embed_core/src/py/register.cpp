// Registration of the vorn_mcp_native.embed submodule (filled in as it is built).
#include "vmn/submodules.hpp"

namespace vmn::submodules {

py::Status register_embed(PyObject* module) { return {}; }

}  // namespace vmn::submodules
