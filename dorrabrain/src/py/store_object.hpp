// The Python class Store of vorn_mcp_native.store.
#pragma once

#include "vmn/py.hpp"

namespace vmn::store::py {

// Creates the class (once) and adds it to the submodule as "Store".
vmn::py::Status register_class(PyObject* module);

}  // namespace vmn::store::py
