// Handles on the shared backing connection, and the creation of the engine's
// objects. Every clone and release runs under the interpreter lock, so a
// release that sees one holder left is the last one.
#include "classes.hpp"

namespace vmn::engine::py {

void release(Handle& h) {
  if (!h) return;
  if (h->use_count() == 1) {
    // The last holder closes the file (and lets go of its lock) here rather
    // than whenever the record happens to be destroyed. No rollback: an open
    // transaction simply dies with the file.
    auto locked = h->lock();
    (void)locked->store->close();
  }
  h.reset();
}

vmn::py::Result<vmn::py::Ref> new_connection_object(engine::SharedConnection inner) {
  ConnectionFields f;
  f.inner = std::move(inner);
  auto obj = vmn::py::new_object(connection_type(), std::move(f));
  // new_object moved the fields only on success; on failure `f` still holds
  // the handle and releasing it closes the store when it was the last.
  if (!obj) release(f.inner);
  return obj;
}

vmn::py::Result<vmn::py::Ref> new_raw_conn_object(engine::SharedConnection inner, bool query_only) {
  RawConnFields f;
  f.inner = std::move(inner);
  f.query_only = query_only;
  auto obj = vmn::py::new_object(raw_conn_type(), std::move(f));
  if (!obj) release(f.inner);
  return obj;
}

vmn::py::Result<vmn::py::Ref> new_cursor_object(engine::ExecResult state, engine::SharedConnection conn) {
  CursorFields f;
  f.state = std::move(state);
  f.conn = std::move(conn);
  auto obj = vmn::py::new_object(cursor_type(), std::move(f));
  if (!obj) release(f.conn);
  return obj;
}

vmn::py::Result<vmn::py::Ref> new_row_object(engine::ResultRow row) {
  RowFields f;
  f.row = std::move(row);
  return vmn::py::new_object(row_type(), std::move(f));
}

vmn::py::Result<vmn::py::Ref> new_index_snapshot_object(std::vector<engine::BuiltIndexPair> pairs) {
  IndexSnapshotFields f;
  f.pairs = std::move(pairs);
  return vmn::py::new_object(index_snapshot_type(), std::move(f));
}

vmn::py::Result<vmn::py::Ref> take_row_object(engine::ResultRow& row) {
  return vmn::py::emplace_object<RowFields>(row_type(), std::move(row), nullptr, size_t{0});
}

engine::ResultRow& row_of(PyObject* row_object) {
  return reinterpret_cast<vmn::py::Object<RowFields>*>(row_object)->native.row;
}

vmn::py::Result<vmn::py::Ref> packed_row_object(const engine::PackedRows& rows, engine::PackedRows::Place& at,
                                                const engine::ColumnNames& columns) {
  std::shared_ptr<const uint8_t> bytes = rows.next_row_held(at);
  const size_t width = bytes ? rows.width() : 0;
  return vmn::py::emplace_object<RowFields>(row_type(), engine::ResultRow{{}, columns}, std::move(bytes), width);
}

vmn::py::Result<vmn::py::Ref> field_to_py(const engine::PackedRows::Field& f) {
  using Kind = engine::Value::Kind;
  switch (f.kind) {
    case Kind::Null:
      return vmn::py::none();
    case Kind::Int:
      return vmn::py::from_i64(f.i);
    case Kind::Float:
      return vmn::py::from_f64(f.f);
    case Kind::Text:
      return vmn::py::from_string(std::string_view(reinterpret_cast<const char*>(f.bytes), f.length));
    case Kind::Blob:
      return vmn::py::from_bytes(std::span<const uint8_t>(f.bytes, f.length));
  }
  return vmn::py::none();
}

}  // namespace vmn::engine::py
