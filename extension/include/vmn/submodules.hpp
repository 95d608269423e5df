// The registration function of each submodule: fills the given (empty)
// module object with its classes or functions. Each is defined by the
// component that owns the submodule, in its src/py/ folder, inside the
// component's binding namespace vmn::<component>::py.
#pragma once

#include "vmn/py.hpp"

namespace vmn::embed::py { vmn::py::Status register_submodule(PyObject* module); }   // vorn_mcp_native.embed
namespace vmn::graph::py { vmn::py::Status register_submodule(PyObject* module); }   // vorn_mcp_native.graph
namespace vmn::vec::py { vmn::py::Status register_submodule(PyObject* module); }     // vorn_mcp_native.vec
namespace vmn::hd::py { vmn::py::Status register_submodule(PyObject* module); }      // vorn_mcp_native.hd
namespace vmn::store::py { vmn::py::Status register_submodule(PyObject* module); }   // vorn_mcp_native.store
namespace vmn::engine::py { vmn::py::Status register_submodule(PyObject* module); }  // vorn_mcp_native.engine
