// The Python class ExactIndex of vorn_mcp_native.vec.
//
// Arguments are converted (arrays copied into rows) with the interpreter lock
// held; add_items, knn_query and save_index then release it before taking
// the index mutex and give the mutex back before taking the lock again, so
// no thread waits for the interpreter lock while holding an index mutex. The
// other methods take the mutex with the interpreter lock held. Every method
// borrows the object for reading only: the mutex, not the borrow, serialises
// work on the core. In a forked child the first call makes the mutex afresh
// (see GuardedIndex), so a thread of the parent that held it at the fork
// cannot hold up the child.
#include "exact_index.hpp"

#include <memory>
#include <new>

#include "vmn/array_view.hpp"
#include "vmn/vec/guarded_index.hpp"

namespace vmn::vec::py {

using vmn::py::Error;
using vmn::py::Ref;
using vmn::py::Result;

namespace {

// Per-object state behind each ExactIndex instance, filled once by new_index. The GuardedIndex
// sits behind a unique_ptr, so a reference to it taken in add_items, knn_query or save_index stays
// at one address while the borrow that produced it lives.
struct IndexObject {
  std::unique_ptr<GuardedIndex> index;
  uint64_t dim;  // the core's, copied so conversion needs no mutex
};

// Declared ahead because borrow and new_index need the type cell, while its definition at the end
// needs kMethods, which names the methods defined in between.
vmn::py::TypeCell& index_type();

// A core failure as a Python exception; `invalid` is the class for refused
// arguments, which differs per method.
Error to_error(VecError e, PyObject* invalid) {
  // NoMemory maps to MemoryError and Invalid to the class the caller passes. Poisoned is handed to
  // vmn::py::panic instead of becoming an exception. Io, Format and Forked leave the switch and
  // end as RuntimeError below.
  switch (e.kind) {
    case VecError::Kind::NoMemory:
      return Error::make(PyExc_MemoryError, std::move(e.message));
    case VecError::Kind::Poisoned:
      vmn::py::panic(std::move(e.message));
    case VecError::Kind::Invalid:
      return Error::make(invalid, std::move(e.message));
    case VecError::Kind::Io:
    case VecError::Kind::Format:
    case VecError::Kind::Forked:
      break;
  }
  return Error::make(PyExc_RuntimeError, std::move(e.message));
}

// Converts a core result into a Python one through to_error. With the default class, refused
// arguments raise RuntimeError. Only resize_index passes ValueError, so mark_deleted,
// unmark_deleted and get_items raise RuntimeError for a refused label, as their docstrings say.
template <class T>
Result<T> lift(vec::Result<T> r, PyObject* invalid = PyExc_RuntimeError) {
  if (!r) return std::unexpected(to_error(std::move(r).error(), invalid));
  // A void result has no value to move out, so success is returned empty.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Requests a float32 view of the argument. Its rows are copied out later by rows_from_array, not
// here.
Result<vmn::py::ArrayView> float_array(PyObject* o) { return vmn::py::array_view(o, NPY_FLOAT32, "float32"); }

// Each element goes through to_i64, so labels keep the caller's order.
Result<std::vector<int64_t>> label_list(PyObject* o) {
  return vmn::py::to_vector<int64_t>(o, vmn::py::to_i64);
}

// Builds count lists of dim Python floats from row-major data. Element j of row i is flat[i * dim
// + j], so with dim 3, row 1 reads flat[3..5]. flat must hold count * dim floats. PyList_SET_ITEM
// steals the reference, hence the release of each item and each row once stored.
Result<Ref> float_lists(const std::vector<float>& flat, size_t count, uint64_t dim) {
  Ref out = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(count))));
  for (size_t i = 0; i < count; ++i) {
    Ref row = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(dim))));
    for (uint64_t j = 0; j < dim; ++j) {
      Ref f = VMN_TRY(vmn::py::from_f64(static_cast<double>(flat[i * dim + j])));
      PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(j), f.release());
    }
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return out;
}

// Same ownership pattern as float_lists: each converted int is released into the slot that
// PyList_SET_ITEM takes over.
Result<Ref> int_list(const std::vector<int64_t>& values) {
  Ref out = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), VMN_TRY(vmn::py::from_i64(values[i])).release());
  return out;
}

Result<vmn::py::SharedBorrow<IndexObject>> borrow(PyObject* self) {
  return vmn::py::borrow_shared<IndexObject>(index_type(), self);
}

// Shared tail of __new__ and load. The core's failure is lifted with the default class: refused
// sizes raise RuntimeError, and sizes too big to allocate raise MemoryError. dim is read before c
// is moved into the GuardedIndex.
Result<Ref> new_index(vec::Result<ExactIndexCore> core) {
  ExactIndexCore c = VMN_TRY(lift(std::move(core)));
  const uint64_t dim = c.dim();
  IndexObject obj{std::make_unique<GuardedIndex>(std::move(c)), dim};
  return vmn::py::new_object(index_type(), std::move(obj));
}

// --- methods -----------------------------------------------------------------

PyObject* index_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // Runs as the tp_new slot, so arguments arrive as a tuple and a keyword dict and are read with
  // parse_tuple. The type argument is unused; the object is always built from index_type().
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("ExactIndex.__new__", {"dim", "max_elements"});
    PyObject* a[2];
    VMN_TRY(sig.parse_tuple(args, kwargs, a));
    const uint64_t dim = VMN_TRY(vmn::py::arg("dim", a[0], vmn::py::to_u64));
    const uint64_t max_elements = VMN_TRY(vmn::py::arg("max_elements", a[1], vmn::py::to_u64));
    return new_index(ExactIndexCore::create(dim, max_elements));
  });
}

// Static method, so the first argument is unused. The loaded capacity is the larger of
// max_elements and the file's slot count: five slots loaded with 2 report 5, and with 100 report
// 100.
PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("ExactIndex.load", {"path", "max_elements"});
    PyObject* a[2];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    const std::string path = VMN_TRY(vmn::py::arg("path", a[0], vmn::py::to_string));
    const uint64_t max_elements = VMN_TRY(vmn::py::arg("max_elements", a[1], vmn::py::to_u64));
    return new_index(ExactIndexCore::load(path, max_elements));
  });
}

// Conversion and the count check both happen before anything is added. So 3 vectors with 2 labels
// raise ValueError and leave the index as it was. Adding stops at the first failing label; labels
// added before it stay.
PyObject* add_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("ExactIndex.add_items", {"vecs", "labels"});
    PyObject* a[2];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    vmn::py::ArrayView vecs = VMN_TRY(vmn::py::arg("vecs", a[0], float_array));
    std::vector<int64_t> labels = VMN_TRY(vmn::py::arg("labels", a[1], label_list));
    auto b = VMN_TRY(borrow(self));
    // Uses the dim copied into IndexObject, so this width check needs no mutex.
    Rows rows = VMN_TRY(rows_from_array(vecs, b->dim));
    if (rows.count != labels.size())
      return vmn::py::fail(PyExc_ValueError, std::to_string(rows.count) + " vectors for " +
                                            std::to_string(labels.size()) + " labels");
    // b lives until this function returns, which keeps the reference valid during allow_threads
    // below.
    GuardedIndex& index = *b.mut().index;
    const uint64_t dim = b->dim;
    VMN_TRY(lift(vmn::py::allow_threads([&]() -> vec::Result<void> {
      // Scaling needs no core: done before the mutex, so searches wait less.
      normalise_rows(rows.data.data(), rows.count, dim, rows.data.data());
      // The exclusive lock is held until the lambda returns. Rows go in through add_normalised
      // because they are already scaled.
      auto core = VMN_TRY(index.lock());
      // labels.size() equals rows.count by the check above, so row i starts at rows.data[i * dim].
      for (size_t i = 0; i < labels.size(); ++i)
        VMN_TRY(core->add_normalised(std::span<const float>(rows.data.data() + i * dim, dim), labels[i]));
      return {};
    })));
    return vmn::py::none();
  });
}

// Accepts exactly one query: a 1-D array of length dim or a 2-D array of shape (1, dim); (2, dim)
// raises ValueError. The search holds the shared read lock with the interpreter lock released.
// Both results have shape (1, m), where m, the hit count, can be below k.
PyObject* knn_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("ExactIndex.knn_query", {"vec", "k"});
    PyObject* a[2];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    vmn::py::ArrayView vec = VMN_TRY(vmn::py::arg("vec", a[0], float_array));
    const uint64_t k = VMN_TRY(vmn::py::arg("k", a[1], vmn::py::to_u64));
    auto b = VMN_TRY(borrow(self));
    Rows rows = VMN_TRY(rows_from_array(vec, b->dim));
    if (rows.count != 1) return vmn::py::fail(PyExc_ValueError, "knn_query expects exactly one query vector");
    GuardedIndex& index = *b.mut().index;
    KnnResult hits = VMN_TRY(lift(vmn::py::allow_threads([&]() -> vec::Result<KnnResult> {
      auto core = VMN_TRY(index.read_lock());
      // The raw row goes in unscaled. The parallel core test compares knn on a raw query with
      // scan_range on its normalised copy.
      return core->knn(rows.data, k);
    })));
    const npy_intp m = static_cast<npy_intp>(hits.labels.size());
    Ref labels = VMN_TRY(vmn::py::array_from_vector<int64_t>(std::move(hits.labels), {1, m}));
    Ref distances = VMN_TRY(vmn::py::array_from_vector<float>(std::move(hits.distances), {1, m}));
    // PyTuple_Pack takes its own references to both arrays; the Refs drop theirs on return.
    return vmn::py::checked(PyTuple_Pack(2, labels.get(), distances.get()));
  });
}

// The methods that keep the interpreter lock: take the mutex (to change the
// core when kChanges, else to read it), run `op` on the core, release the
// mutex, then build Python objects from what `op` copied.
template <bool kChanges, class Op>
auto with_core(PyObject* self, Op op) -> Result<decltype(op(std::declval<ExactIndexCore&>()))> {
  auto b = VMN_TRY(borrow(self));
  GuardedIndex& index = *b.mut().index;
  // kChanges selects the exclusive lock; otherwise the shared read lock admits other readers.
  if constexpr (kChanges) {
    auto core = VMN_TRY(lift(index.lock()));
    return op(*core);
  } else {
    auto core = VMN_TRY(lift(index.read_lock()));
    return op(*core);
  }
}

// Shared body of mark_deleted and unmark_deleted, which differ only in signature and the member
// called. The core's Invalid error (missing label, already deleted, not deleted) is lifted with
// the default class and raises RuntimeError.
PyObject* label_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const vmn::py::Signature& sig, vec::Result<void> (ExactIndexCore::*op)(int64_t)) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    const int64_t label = VMN_TRY(vmn::py::arg("label", a[0], vmn::py::to_i64));
    auto r = VMN_TRY(with_core<true>(self, [&](ExactIndexCore& c) { return (c.*op)(label); }));
    // r is the core's own result; it is lifted only after the mutex is released.
    VMN_TRY(lift(std::move(r)));
    return vmn::py::none();
  });
}

PyObject* mark_deleted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A static Signature per method, so parse errors name this method.
  static const vmn::py::Signature sig("ExactIndex.mark_deleted", {"label"});
  return label_method(self, args, nargs, kwnames, sig, &ExactIndexCore::mark_deleted);
}

PyObject* unmark_deleted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const vmn::py::Signature sig("ExactIndex.unmark_deleted", {"label"});
  return label_method(self, args, nargs, kwnames, sig, &ExactIndexCore::unmark_deleted);
}

// Counts occupied slots, soft-deleted ones included; the result becomes a Python int after the
// mutex is released.
PyObject* get_current_count(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    const uint64_t n = VMN_TRY(with_core<false>(self, [](const ExactIndexCore& c) { return c.get_current_count(); }));
    return vmn::py::from_u64(n);
  });
}

PyObject* get_ids_list(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    // Unlike the count, get_ids_list can fail, so its result is lifted outside with_core before
    // the list is built.
    auto ids = VMN_TRY(with_core<false>(self, [](const ExactIndexCore& c) { return c.get_ids_list(); }));
    return int_list(VMN_TRY(lift(std::move(ids))));
  });
}

// dim is read inside the lambda, under the same lock as the rows it sizes. There is one list per
// requested label, in request order: labels [4, 9] at dim 2 give four floats, two lists of two.
// The first missing label fails the call; asking for -5, 99, -7 reports 99.
PyObject* get_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("ExactIndex.get_items", {"labels"});
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::vector<int64_t> labels = VMN_TRY(vmn::py::arg("labels", a[0], label_list));
    uint64_t dim = 0;
    auto rows = VMN_TRY(with_core<false>(self, [&](const ExactIndexCore& c) {
      dim = c.dim();
      return c.get_items(labels);
    }));
    std::vector<float> flat = VMN_TRY(lift(std::move(rows)));
    return float_lists(flat, labels.size(), dim);
  });
}

PyObject* get_max_elements(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    const uint64_t n = VMN_TRY(with_core<false>(self, [](const ExactIndexCore& c) { return c.get_max_elements(); }));
    return vmn::py::from_u64(n);
  });
}

// A refused size raises ValueError. An example is shrinking below the element count, which
// includes soft-deleted slots: with two items, one deleted, 1 is refused and 2 accepted.
PyObject* resize_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("ExactIndex.resize_index", {"new_size"});
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    const uint64_t new_size = VMN_TRY(vmn::py::arg("new_size", a[0], vmn::py::to_u64));
    auto r = VMN_TRY(with_core<true>(self, [&](ExactIndexCore& c) { return c.resize_index(new_size); }));
    VMN_TRY(lift(std::move(r), PyExc_ValueError));
    return vmn::py::none();
  });
}

// Saving only reads the core, so it takes the shared read lock: searches proceed during a save,
// while adds wait. The interpreter lock is released for the whole write. Io failures raise
// RuntimeError.
PyObject* save_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("ExactIndex.save_index", {"path"});
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    const std::string path = VMN_TRY(vmn::py::arg("path", a[0], vmn::py::to_string));
    auto b = VMN_TRY(borrow(self));
    GuardedIndex& index = *b.mut().index;
    VMN_TRY(lift(vmn::py::allow_threads([&]() -> vec::Result<void> {
      auto core = VMN_TRY(index.read_lock());
      return core->save(path);
    })));
    return vmn::py::none();
  });
}

// Vector-call functions have a different C signature from PyCFunction. The cast goes through void
// (*)() to fit PyMethodDef, and each entry's flags tell the interpreter the real calling
// convention.
#define VMN_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// Each docstring opens with name(args) then a "--" line, which CPython exposes as
// __text_signature__. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"load", VMN_FAST(load), kFastKw | METH_STATIC, "load(path, max_elements)\n--\n\n"},
    {"add_items", VMN_FAST(add_items), kFastKw, "add_items($self, vecs, labels)\n--\n\n"},
    {"knn_query", VMN_FAST(knn_query), kFastKw, "knn_query($self, vec, k)\n--\n\n"},
    {"mark_deleted", VMN_FAST(mark_deleted), kFastKw,
     "mark_deleted($self, label)\n--\n\n"
     "Soft-deletes a label. Raises RuntimeError when the label is missing and also\n"
     "when it is already deleted; callers tell a fresh deletion from a repeated one\n"
     "by that second raise."},
    {"unmark_deleted", VMN_FAST(unmark_deleted), kFastKw,
     "unmark_deleted($self, label)\n--\n\n"
     "Revives a soft-deleted label. Raises RuntimeError when the label is missing\n"
     "and also when it is not deleted, which the host's refill path treats as\n"
     "\"nothing to restore\"."},
    {"get_current_count", VMN_FAST(get_current_count), METH_NOARGS,
     "get_current_count($self)\n--\n\n"
     "Occupied slots, soft-deleted ones included, as the approximate index this\n"
     "class replaced counted them; the host's swap accounting relies on it."},
    {"get_ids_list", VMN_FAST(get_ids_list), METH_NOARGS, "get_ids_list($self)\n--\n\n"},
    {"get_items", VMN_FAST(get_items), kFastKw,
     "get_items($self, labels)\n--\n\n"
     "The stored vectors of the given labels, in order. Raises RuntimeError on any\n"
     "missing label; callers use that as the signal that a standby index lacks labels."},
    {"get_max_elements", VMN_FAST(get_max_elements), METH_NOARGS, "get_max_elements($self)\n--\n\n"},
    {"resize_index", VMN_FAST(resize_index), kFastKw, "resize_index($self, new_size)\n--\n\n"},
    {"save_index", VMN_FAST(save_index), kFastKw, "save_index($self, path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The basic size is sizeof(vmn::py::Object<IndexObject>). The two slots create objects through
// index_new and destroy them through dealloc_object<IndexObject>.
vmn::py::ClassSpec index_spec() {
  return vmn::py::ClassSpec{
      "ExactIndex",
      "ExactIndex(dim, max_elements)\n--\n\n"
      "Exact cosine index with the ANN-shaped surface the storage layer calls.",
      sizeof(vmn::py::Object<IndexObject>),
      kMethods,
      nullptr,
      {{Py_tp_new, reinterpret_cast<void*>(index_new)},
       {Py_tp_dealloc, reinterpret_cast<void*>(vmn::py::dealloc_object<IndexObject>)}},
      false,
  };
}

// A function-local static, initialised once on first call even if threads race to it.
vmn::py::TypeCell& index_type() {
  static vmn::py::TypeCell cell(index_spec);
  return cell;
}

}  // namespace

// The width is the last extent; the count is 1 for a 1-D array, else extent(0). Shape (4, 8) with
// dim 8 gives count 4 and 32 floats. Shape (0, 8) gives count 0 and no data. With dim 0, an empty
// 1-D array is one row. A failed allocation becomes MemoryError.
Result<Rows> rows_from_array(const vmn::py::ArrayView& array, uint64_t dim) {
  const int nd = array.ndim();
  if (nd != 1 && nd != 2)
    return vmn::py::fail(PyExc_ValueError, "expected 1-D or 2-D vector array, got " + std::to_string(nd) + "-D");
  const uint64_t width = static_cast<uint64_t>(array.extent(nd - 1));
  if (width != dim)
    return vmn::py::fail(PyExc_ValueError,
                    "vector length " + std::to_string(width) + " != index dim " + std::to_string(dim));
  Rows rows;
  rows.count = nd == 1 ? 1 : static_cast<size_t>(array.extent(0));
  try {
    rows.data.resize(array.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::make(PyExc_MemoryError, "out of memory"));
  }
  array.copy_to(rows.data.data());
  return rows;
}

// get() reports failure to create the type as this Status; add_to_module receives a borrowed
// reference to the type.
vmn::py::Status register_class(PyObject* module) {
  PyTypeObject* t = VMN_TRY(index_type().get());
  return vmn::py::add_to_module(module, "ExactIndex", Ref::borrow(reinterpret_cast<PyObject*>(t)));
}

}  // namespace vmn::vec::py
