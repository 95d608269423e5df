// The Python classes of vorn_mcp_native.engine: their instance fields and
// class cells. Private to the engine's binding.
#pragma once

#include <optional>

#include "vmn/engine/conn/conn.hpp"
#include "vmn/py.hpp"

namespace vmn::engine::py {

// A holder's counted handle on the shared backing connection; empty once
// the holder is closed. Clones and releases happen under the interpreter
// lock only, so the last holder is always recognised.
using Handle = std::optional<engine::SharedConnection>;

vmn::py::TypeCell& connection_type();
vmn::py::TypeCell& cursor_type();
vmn::py::TypeCell& row_type();
vmn::py::TypeCell& raw_conn_type();
vmn::py::TypeCell& index_snapshot_type();

inline constexpr const char kClosedDatabase[] = "Cannot operate on a closed database.";
inline constexpr const char kClosedCursor[] = "Cannot operate on a closed cursor.";

// Connection and RawConn are both holders of the backing connection; the
// members they share (members.hpp) read these to tell them apart.
struct ConnectionFields {
  static constexpr const char* kClass = "Connection";
  static constexpr const char* kClosed = kClosedDatabase;
  static vmn::py::TypeCell& type() { return connection_type(); }

  Handle inner;
  vmn::py::Ref row_factory;  // empty reads as None
};

// A closed adapter answers with the cursor's text: to the host it is one
// more cursor-like holder of the shared connection.
struct RawConnFields {
  static constexpr const char* kClass = "RawConn";
  static constexpr const char* kClosed = kClosedCursor;
  static vmn::py::TypeCell& type() { return raw_conn_type(); }

  Handle inner;
  vmn::py::Ref row_factory;
  bool query_only = false;
};

struct CursorFields {
  engine::ExecResult state;
  Handle conn;
};

// A row of a packed result reads its values from the packed bytes, through
// a share in the chunk that holds them: handing a row out copies nothing,
// and the chunk goes with the last row in it. Any other row holds the
// engine's values. Either way each read makes the value's Python object.
struct RowFields {
  engine::ResultRow row;                  // values empty when `packed` is set
  std::shared_ptr<const uint8_t> packed;  // the row's bytes
  size_t width = 0;                       // the values in them
};

// Fixed when the object is made: adopting it takes a copy, so one snapshot
// serves any number of adoptions. Holds its references to the shared maps
// until the object goes.
struct IndexSnapshotFields {
  std::vector<engine::BuiltIndexPair> pairs;
};

using ConnectionObject = vmn::py::Object<ConnectionFields>;

// The host's exception classes, looked up in vorn_mcp.errors, and the
// module's own SnapshotFenceError. Each returns a new reference, or nullptr
// with an exception set.
PyObject* snapshot_fence_error_type();
PyObject* operational_error_type();
PyObject* programming_error_type();

// The Python exception for an engine error (consumed). Needs the
// interpreter lock; never fails (the fallback is RuntimeError).
vmn::py::Error engine_error_to_pyerr(engine::EngineError err);

vmn::py::Error closed_error(const char* text);

// Gives up one handle; the last one closes the store first (waiting for the
// connection mutex with the interpreter lock held). Nothing is committed or
// rolled back.
void release(Handle& h);

// Object creation; a failure releases what was to be moved in.
vmn::py::Result<vmn::py::Ref> new_connection_object(engine::SharedConnection inner);
vmn::py::Result<vmn::py::Ref> new_raw_conn_object(engine::SharedConnection inner, bool query_only);
vmn::py::Result<vmn::py::Ref> new_cursor_object(engine::ExecResult state, engine::SharedConnection conn);
vmn::py::Result<vmn::py::Ref> new_row_object(engine::ResultRow row);
vmn::py::Result<vmn::py::Ref> new_index_snapshot_object(std::vector<engine::BuiltIndexPair> pairs);
// A Row that takes `row` over, moving from it only when the object could be
// made; and the row inside a Row object (`row_object` must be one).
vmn::py::Result<vmn::py::Ref> take_row_object(engine::ResultRow& row);
engine::ResultRow& row_of(PyObject* row_object);
// A Row for the packed row at `at`, which moves past it whether or not the
// object could be made (the packed rows themselves do not change); and the
// Python object of one packed value, made as value_to_py makes it.
vmn::py::Result<vmn::py::Ref> packed_row_object(const engine::PackedRows& rows, engine::PackedRows::Place& at,
                                                const engine::ColumnNames& columns);
vmn::py::Result<vmn::py::Ref> field_to_py(const engine::PackedRows::Field& f);

// Parameter binding and the statement calls (the interpreter lock is
// released around the engine call, and the mutex taken inside that span).
vmn::py::Result<engine::Value> bind_value(PyObject* o);
vmn::py::Result<vmn::py::Ref> value_to_py(const engine::Value& v);
vmn::py::Result<engine::ExecResult> run_execute(const engine::SharedConnection& conn, std::string_view sql,
                                           PyObject* params);
vmn::py::Result<engine::ExecResult> run_executemany(const engine::SharedConnection& conn,
                                               std::string_view sql, PyObject* seq_of_params);

// Index snapshots: the export and the adoption with the interpreter lock
// released while they wait for the connection mutex and run.
std::vector<engine::BuiltIndexPair> export_built_indexes_gil_released(const engine::SharedConnection& conn);
void adopt_built_indexes_gil_released(const engine::SharedConnection& conn,
                                      std::vector<engine::BuiltIndexPair> pairs);

}  // namespace vmn::engine::py
