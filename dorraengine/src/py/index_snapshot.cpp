// IndexSnapshot: an opaque, transferable snapshot of built index pairs.
#include "members.hpp"

namespace vmn::engine_py {

namespace {

using F = IndexSnapshotFields;

py::ClassSpec spec() {
  return {"IndexSnapshot",
          "An opaque snapshot of built index pairs, made by Connection.export_built_indexes and\n"
          "taken by Connection.adopt_built_indexes.",
          sizeof(py::Object<F>), nullptr, nullptr,
          {{Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc_object<F>)}}};
}

}  // namespace

py::TypeCell& index_snapshot_type() {
  static py::TypeCell cell(spec);
  return cell;
}

}  // namespace vmn::engine_py
