// Registration of the vorn_mcp_native.store submodule (filled in as it is built).
#include "vmn/submodules.hpp"

namespace vmn::submodules {

py::Status register_store(PyObject* module) { return {}; }

}  // namespace vmn::submodules
