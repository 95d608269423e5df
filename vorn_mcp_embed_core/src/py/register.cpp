// Registration of the vorn_mcp_native.embed submodule: one class, Embedder.
#include "embedder.hpp"
#include "vmn/submodules.hpp"

namespace vmn::submodules {

py::Status register_embed(PyObject* module) { return embed::binding::register_class(module); }

}  // namespace vmn::submodules
