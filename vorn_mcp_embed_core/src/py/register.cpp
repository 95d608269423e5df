// Registration of the vorn_mcp_native.embed submodule: one class, Embedder.
#include "embedder.hpp"
#include "vmn/submodules.hpp"

namespace vmn::embed::py {

vmn::py::Status register_submodule(PyObject* module) { return register_class(module); }

}  // namespace vmn::embed::py
