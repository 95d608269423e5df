// IndexSnapshot: an opaque, transferable snapshot of built index pairs, and
// the lock-released halves of its export and adoption.
#include "members.hpp"

namespace vmn::engine::py {

namespace {

using F = IndexSnapshotFields;

vmn::py::ClassSpec spec() {
  return {"IndexSnapshot",
          "An opaque snapshot of built index pairs, made by Connection.export_built_indexes and\n"
          "taken by Connection.adopt_built_indexes.",
          sizeof(vmn::py::Object<F>), nullptr, nullptr,
          {{Py_tp_dealloc, reinterpret_cast<void*>(vmn::py::dealloc_object<F>)}}};
}

}  // namespace

vmn::py::TypeCell& index_snapshot_type() {
  static vmn::py::TypeCell cell(spec);
  return cell;
}

std::vector<engine::BuiltIndexPair> export_built_indexes_gil_released(const engine::SharedConnection& conn) {
  return vmn::py::allow_threads(
      [&] { return conn.with([](engine::BackingConnection& c) { return c.export_built_indexes(); }); });
}

void adopt_built_indexes_gil_released(const engine::SharedConnection& conn,
                                      std::vector<engine::BuiltIndexPair> pairs) {
  // The copy is freed after the unlock but still inside the released span:
  // dropping references to shared maps and freeing copied ordered maps
  // needs no Python object, and no other statement waits for it.
  vmn::py::allow_threads([&] {
    conn.with([&](engine::BackingConnection& c) { c.adopt_built_indexes(pairs); });
    std::vector<engine::BuiltIndexPair>().swap(pairs);
  });
}

}  // namespace vmn::engine::py
