// The Python class Embedder of vorn_mcp_native.embed.
// Thread-safety: everything here needs the interpreter lock.
#pragma once

#include "vmn/py.hpp"

namespace vmn::embed::py {

// Creates the class (once per process) and adds it to `module`.
vmn::py::Status register_class(PyObject* module);

}  // namespace vmn::embed::py
