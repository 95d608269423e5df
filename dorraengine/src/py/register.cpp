// Registration of the vorn_mcp_native.engine submodule.
#include "vmn/submodules.hpp"

namespace vmn::submodules {

py::Status register_engine(PyObject* module) { return {}; }

}  // namespace vmn::submodules
