// The Python classes of vorn_mcp_native.engine: their instance fields and
// class cells. Private to the engine's binding.
#pragma once

#include "vmn/py.hpp"

namespace vmn::engine_py {

struct ConnectionFields {
  py::Ref row_factory;  // empty reads as None
};

struct RawConnFields {
  py::Ref row_factory;
  bool query_only = false;
};

struct CursorFields {};
struct RowFields {};
struct IndexSnapshotFields {};

using ConnectionObject = py::Object<ConnectionFields>;

py::TypeCell& connection_type();
py::TypeCell& cursor_type();
py::TypeCell& row_type();
py::TypeCell& raw_conn_type();
py::TypeCell& index_snapshot_type();

// The host's exception classes, looked up in vorn_mcp.errors, and the
// module's own SnapshotFenceError. Each returns a new reference, or nullptr
// with an exception set.
PyObject* snapshot_fence_error_type();
PyObject* operational_error_type();
PyObject* programming_error_type();

// Members whose engine side is not built yet.
py::Result<py::Ref> not_built(const char* member);

}  // namespace vmn::engine_py
