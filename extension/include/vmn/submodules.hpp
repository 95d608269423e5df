// The registration function of each submodule: fills the given (empty)
// module object with its classes or functions. Each is defined by the
// component that owns the submodule, in its src/py/ folder.
#pragma once

#include "vmn/py.hpp"

namespace vmn::submodules {

py::Status register_embed(PyObject* module);   // vorn_mcp_native.embed
py::Status register_graph(PyObject* module);   // vorn_mcp_native.graph
py::Status register_vec(PyObject* module);     // vorn_mcp_native.vec
py::Status register_hd(PyObject* module);      // vorn_mcp_native.hd
py::Status register_store(PyObject* module);   // vorn_mcp_native.store
py::Status register_engine(PyObject* module);  // vorn_mcp_native.engine

}  // namespace vmn::submodules
