// The Python class Embedder of vorn_mcp_native.embed.
// Thread-safety: everything here needs the interpreter lock.
#pragma once

#include "vmn/py.hpp"

namespace vmn::embed::binding {

// Creates the class (once per process) and adds it to `module`.
py::Status register_class(PyObject* module);

}  // namespace vmn::embed::binding
