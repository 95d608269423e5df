// The Python class Store of vorn_mcp_native.store.
//
// Every method converts its arguments, takes the instance's mutex, runs one
// native operation and converts the result; the interpreter lock stays held
// throughout (so no thread ever waits for it while holding the mutex). The
// instance is borrowed shared: the mutex, not the borrow, serialises calls.
// A C++ exception or panic escaping while the mutex is held poisons the
// instance for good.
#include "py/store_object.hpp"

#include <exception>
#include <memory>
#include <mutex>

#include "vmn/store/store.hpp"

namespace vmn::store::py {

using vmn::py::Error;
using vmn::py::Ref;
using vmn::py::Result;

namespace {

// Returned by every method once the instance is poisoned; nothing clears the flag.
constexpr const char* kPoisoned = "store poisoned: a prior operation panicked; reopen the store";

// The mutex lives behind a unique_ptr because std::mutex cannot be moved, and a GuardedStore is
// built on the stack in open and then moved into the new object.
struct GuardedStore {
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();
  std::unique_ptr<Store> store;  // guarded by *mu
  bool poisoned = false;         // guarded by *mu; never cleared
};

// Declared ahead because borrow, below, needs the type before make_spec and its method table are
// defined.
vmn::py::TypeCell& store_type();

// Holds the instance's mutex; poisons the instance when left by an
// exception that began while it was held.
class Held {
 public:
  // Remembers how many exceptions were in flight when the lock was taken. The destructor body runs
  // before `lock_` is released, so `poisoned` is set while the mutex is still held, and only when
  // more exceptions are unwinding than at construction.
  explicit Held(GuardedStore& g) : g_(g), lock_(*g.mu), exceptions_(std::uncaught_exceptions()) {}
  ~Held() {
    if (std::uncaught_exceptions() > exceptions_) g_.poisoned = true;
  }
  // Assumes `store` is set, as open does for every instance it makes.
  Store& store() { return *g_.store; }

 private:
  GuardedStore& g_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// A host exception class from vorn_mcp.errors, looked up at the first error
// that needs it and kept for the rest of the process.
PyObject* host_class(const char* name, PyObject*& cache) {
  // Only a successful lookup is cached. A failed import or attribute lookup returns null with a
  // Python error set, so the next error tries again. A name that is not a BaseException subclass
  // returns null with no error set.
  if (cache) return cache;
  Ref mod = Ref::steal(PyImport_ImportModule("vorn_mcp.errors"));
  if (!mod) return nullptr;
  Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), name));
  if (!cls) return nullptr;
  if (!PyType_Check(cls.get()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.get()),
                                                    reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
    return nullptr;
  }
  cache = cls.release();  // a strong reference for the life of the process
  return cache;
}

// I/O errors always become OSError. SnapshotFence becomes the host's OperationalError, and every
// other kind becomes DatabaseError, each carrying the text of to_string().
Error to_python(const StorageError& e) {
  std::string msg = e.to_string();
  if (e.is_io()) return Error::make(PyExc_OSError, std::move(msg));
  static PyObject* database_error = nullptr;
  static PyObject* operational_error = nullptr;
  PyObject* cls = e.kind() == StorageError::Kind::SnapshotFence ? host_class("OperationalError", operational_error)
                                                                : host_class("DatabaseError", database_error);
  // PyErr_Clear drops whatever the failed lookup set, so the RuntimeError below is the only
  // pending error.
  if (!cls) {
    // Without the host package the error still reaches the caller, with
    // its text, as a RuntimeError.
    PyErr_Clear();
    return Error::make(PyExc_RuntimeError, std::move(msg));
  }
  return Error::make(cls, std::move(msg));
}

// Turns a native StorageResult into a Python Result; for a void payload only success or failure is
// carried.
template <class T>
Result<T> lift(StorageResult<T> r) {
  if (!r) return std::unexpected(to_python(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Checks that `self` is an instance of the Store type before handing out the shared borrow.
Result<vmn::py::SharedBorrow<GuardedStore>> borrow(PyObject* self) {
  return vmn::py::borrow_shared<GuardedStore>(store_type(), self);
}

// Runs `op(Store&)` under the instance's mutex after the poisoned check.
template <class Op>
auto with_store(PyObject* self, Op op) -> Result<decltype(op(std::declval<Store&>()))> {
  // with_store's return type wraps whatever `op` returns. A StorageResult coming back from `op` is
  // lifted by the caller after Held has released the mutex; Python objects built inside `op` are
  // built while it is held.
  auto b = VMN_TRY(borrow(self));
  GuardedStore& g = b.mut();
  Held held(g);
  // A poisoned instance refuses every further call before touching the store.
  if (g.poisoned) return vmn::py::fail(PyExc_RuntimeError, kPoisoned);
  return op(held.store());
}

// PyBytes_Check also accepts subclasses of bytes. The span points into the object's own storage,
// and it is used within the same call, while the argument reference keeps the object alive.
Result<std::span<const std::uint8_t>> bytes_arg(PyObject* o) {
  if (!PyBytes_Check(o)) return std::unexpected(vmn::py::conversion_error(o, "PyBytes"));
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

// Success becomes None; a failure becomes the mapped Python exception.
Result<Ref> none_or(StorageStatus r) {
  VMN_TRY(lift(std::move(r)));
  return vmn::py::none();
}

// Builds the (key, bytes) list of a scan directly from the leaf pages,
// while the mutex is held.
Result<Ref> scan_list(Tree& tree, bool full, std::int64_t lo, std::int64_t hi) {
  // The visitor turns each pair into a `(int, bytes)` tuple appended to the list. If any
  // allocation fails, it releases what it built, sets `failed` and returns false to the scan.
  Ref list = VMN_TRY(vmn::py::checked(PyList_New(0)));
  bool failed = false;
  auto visit = [&](std::int64_t key, std::span<const std::uint8_t> value) {
    PyObject* k = PyLong_FromLongLong(key);
    // Each step runs only when the one before produced an object, so the first failure skips the
    // rest.
    PyObject* v = k ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                                static_cast<Py_ssize_t>(value.size()))
                    : nullptr;
    PyObject* t = v ? PyTuple_New(2) : nullptr;
    if (!t) {
      Py_XDECREF(k);
      Py_XDECREF(v);
      failed = true;
      return false;
    }
    // PyTuple_SET_ITEM takes over the references to `k` and `v`. PyList_Append adds its own
    // reference to `t`, so the local one is dropped right after.
    PyTuple_SET_ITEM(t, 0, k);
    PyTuple_SET_ITEM(t, 1, v);
    int rc = PyList_Append(list.get(), t);
    Py_DECREF(t);
    if (rc != 0) failed = true;
    return rc == 0;
  };
  // `lo` and `hi` are ignored for a full scan.
  StorageStatus r = full ? tree.full_scan_each(visit) : tree.range_scan_each(lo, hi, visit);
  // A failure in the visitor is checked before the scan's own status, so the Python error it left
  // pending is the one reported.
  if (failed) return vmn::py::fetched();
  VMN_TRY(lift(std::move(r)));
  return list;
}

// --- methods -------------------------------------------------------------

using Args = PyObject* const*;

// A static method with no instance. The native store is opened before any Python object exists, so
// a failed open leaves nothing to clean up.
PyObject* open(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Store.open", {"path"});
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::string path = VMN_TRY(vmn::py::arg("path", a[0], vmn::py::to_string));
    std::unique_ptr<Store> store = VMN_TRY(lift(Store::open(path)));
    GuardedStore g;
    g.store = std::move(store);
    return vmn::py::new_object(store_type(), std::move(g));
  });
}

// The new tree's root page number comes back as a Python int.
PyObject* create_tree(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    auto root = VMN_TRY(with_store(self, [](Store& s) { return s.create_tree(); }));
    return vmn::py::from_u64(VMN_TRY(lift(std::move(root))));
  });
}

// One wrapper for every no-argument Store method that returns only a status; success returns None.
template <StorageStatus (Store::*Op)()>
PyObject* status_method(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    auto r = VMN_TRY(with_store(self, [](Store& s) { return (s.*Op)(); }));
    return none_or(std::move(r));
  });
}

// Reports the pager's current mode under the instance mutex.
PyObject* is_wal_mode(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    bool wal = VMN_TRY(with_store(self, [](Store& s) { return s.pager().is_wal_mode(); }));
    return vmn::py::from_bool(wal);
  });
}

// A missing `pages` argument or None gives an empty optional, documented as an unbounded budget.
// The lambda returns a placeholder true; only the borrow and the poison check can fail here.
PyObject* set_cache_pages(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Store.set_cache_pages", {"pages="});
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::optional<std::uint64_t> pages;
    if (a[0] != nullptr && a[0] != Py_None) pages = VMN_TRY(vmn::py::arg("pages", a[0], vmn::py::to_u64));
    VMN_TRY(with_store(self, [&](Store& s) {
      s.set_cache_pages(pages);
      return true;
    }));
    return vmn::py::none();
  });
}

// All three arguments are converted before the mutex is taken; the value bytes are passed as a
// span into the Python object.
PyObject* insert(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Store.insert", {"tree_root", "key", "value"});
    PyObject* a[3];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::uint32_t root = VMN_TRY(vmn::py::arg("tree_root", a[0], vmn::py::to_u32));
    std::int64_t key = VMN_TRY(vmn::py::arg("key", a[1], vmn::py::to_i64));
    std::span<const std::uint8_t> value = VMN_TRY(vmn::py::arg("value", a[2], bytes_arg));
    auto r = VMN_TRY(with_store(self, [&](Store& s) { return s.tree(root).insert(key, value); }));
    return none_or(std::move(r));
  });
}

// A missing key gives None; found bytes are copied into a new Python bytes object while the mutex
// is still held.
PyObject* get(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Store.get", {"tree_root", "key"});
    PyObject* a[2];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::uint32_t root = VMN_TRY(vmn::py::arg("tree_root", a[0], vmn::py::to_u32));
    std::int64_t key = VMN_TRY(vmn::py::arg("key", a[1], vmn::py::to_i64));
    auto r = VMN_TRY(with_store(self, [&](Store& s) -> Result<Ref> {
      auto v = VMN_TRY(lift(s.tree(root).get(key)));
      if (!v) return vmn::py::none();
      return vmn::py::from_bytes(*v);
    }));
    return r;
  });
}

// Exposed to Python as "delete", which is also the name used in argument errors.
PyObject* remove(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Store.delete", {"tree_root", "key"});
    PyObject* a[2];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::uint32_t root = VMN_TRY(vmn::py::arg("tree_root", a[0], vmn::py::to_u32));
    std::int64_t key = VMN_TRY(vmn::py::arg("key", a[1], vmn::py::to_i64));
    auto r = VMN_TRY(with_store(self, [&](Store& s) { return s.tree(root).remove(key); }));
    return none_or(std::move(r));
  });
}

// An empty tree gives None rather than a number.
PyObject* max_key(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Store.max_key", {"tree_root"});
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::uint32_t root = VMN_TRY(vmn::py::arg("tree_root", a[0], vmn::py::to_u32));
    auto r = VMN_TRY(with_store(self, [&](Store& s) { return s.tree(root).max_key(); }));
    auto k = VMN_TRY(lift(std::move(r)));
    if (!k) return vmn::py::none();
    return vmn::py::from_i64(*k);
  });
}

// Returns every pair in the tree as a list built under the mutex; see scan_list.
PyObject* full_scan(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Store.full_scan", {"tree_root"});
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::uint32_t root = VMN_TRY(vmn::py::arg("tree_root", a[0], vmn::py::to_u32));
    auto r = VMN_TRY(with_store(self, [&](Store& s) {
      Tree t = s.tree(root);
      return scan_list(t, true, 0, 0);
    }));
    return r;
  });
}

// `lo` and `hi` are both converted as signed 64-bit values before the mutex is taken.
PyObject* range_scan(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Store.range_scan", {"tree_root", "lo", "hi"});
    PyObject* a[3];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::uint32_t root = VMN_TRY(vmn::py::arg("tree_root", a[0], vmn::py::to_u32));
    std::int64_t lo = VMN_TRY(vmn::py::arg("lo", a[1], vmn::py::to_i64));
    std::int64_t hi = VMN_TRY(vmn::py::arg("hi", a[2], vmn::py::to_i64));
    auto r = VMN_TRY(with_store(self, [&](Store& s) {
      Tree t = s.tree(root);
      return scan_list(t, false, lo, hi);
    }));
    return r;
  });
}

// The list is sized up front and filled with PyList_SET_ITEM, which takes over each string's
// reference. If a conversion fails partway, the list is dropped with its remaining slots still
// empty, which list deallocation accepts.
PyObject* check_integrity(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Store.check_integrity", {"tree_root"});
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    std::uint32_t root = VMN_TRY(vmn::py::arg("tree_root", a[0], vmn::py::to_u32));
    auto r = VMN_TRY(with_store(self, [&](Store& s) -> Result<Ref> {
      auto lines = VMN_TRY(lift(s.check_integrity(root)));
      Ref list = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(lines.size()))));
      for (std::size_t i = 0; i < lines.size(); ++i) {
        Ref line = VMN_TRY(vmn::py::from_string(lines[i]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), line.release());
      }
      return list;
    }));
    return r;
  });
}

// One wrapper for the header counters: each returns a 32-bit count, converted to a Python int
// after the mutex is released.
template <StorageResult<std::uint32_t> (Store::*Op)()>
PyObject* header_method(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    auto r = VMN_TRY(with_store(self, [](Store& s) { return (s.*Op)(); }));
    return vmn::py::from_u64(VMN_TRY(lift(std::move(r))));
  });
}

// The counter is a plain value, so only the borrow or the poison check can fail.
PyObject* read_count(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    return vmn::py::from_u64(VMN_TRY(with_store(self, [](Store& s) { return s.pager().read_count(); })));
  });
}

PyObject* reset_read_count(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    VMN_TRY(with_store(self, [](Store& s) {
      s.pager().reset_read_count();
      return true;
    }));
    return vmn::py::none();
  });
}

PyObject* full_scan_count(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    return vmn::py::from_u64(VMN_TRY(with_store(self, [](Store& s) { return s.full_scan_count(); })));
  });
}

PyObject* reset_full_scan_count(PyObject* self, PyObject*) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    VMN_TRY(with_store(self, [](Store& s) {
      s.reset_full_scan_count();
      return true;
    }));
    return vmn::py::none();
  });
}

// Destroys the GuardedStore inside the object, which closes the native store it owns.
void store_dealloc(PyObject* self) { vmn::py::dealloc_object<GuardedStore>(self); }

// Fast-call functions have a different signature from PyCFunction; the cast goes through the
// generic function pointer type void(*)() before it reaches PyCFunction.
#define VMN_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Each docstring starts with "name(signature)\n--\n\n", the CPython form from which inspect reads
// the text signature. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"open", VMN_FAST(open), kFast | METH_STATIC, "open(path)\n--\n\nOpen or create the store at `path`."},
    {"create_tree", create_tree, METH_NOARGS,
     "create_tree($self)\n--\n\nCreate a new empty tree and return its fixed root page number."},
    {"enable_wal_mode", status_method<&Store::enable_wal_mode>, METH_NOARGS,
     "enable_wal_mode($self)\n--\n\nSwitch the store to write-ahead mode (the production write path)."},
    {"is_wal_mode", is_wal_mode, METH_NOARGS, "is_wal_mode($self)\n--\n\nTrue when the store runs in write-ahead mode."},
    {"begin_write", status_method<&Store::begin_write>, METH_NOARGS, "begin_write($self)\n--\n\nBegin a write transaction."},
    {"commit", status_method<&Store::commit>, METH_NOARGS, "commit($self)\n--\n\nCommit the open transaction durably."},
    {"rollback", status_method<&Store::rollback>, METH_NOARGS,
     "rollback($self)\n--\n\nAbort the open transaction, restoring the pre-transaction state."},
    {"checkpoint", status_method<&Store::checkpoint>, METH_NOARGS,
     "checkpoint($self)\n--\n\nMerge committed write-ahead frames into the main file."},
    {"set_cache_pages", VMN_FAST(set_cache_pages), kFast,
     "set_cache_pages($self, pages=None)\n--\n\nSet the page-cache budget in pages (`None` is unbounded)."},
    {"insert", VMN_FAST(insert), kFast,
     "insert($self, tree_root, key, value)\n--\n\nInsert or replace `(key, value)` in the tree rooted at `tree_root`.\n\n"
     "`value` is stored verbatim. It crosses as opaque bytes; the store never\ninspects, normalizes, or transforms it."},
    {"get", VMN_FAST(get), kFast, "get($self, tree_root, key)\n--\n\nThe value bytes for `key`, or `None` when absent."},
    {"delete", VMN_FAST(remove), kFast,
     "delete($self, tree_root, key)\n--\n\nRemove `key`. Idempotent when the key is absent."},
    {"max_key", VMN_FAST(max_key), kFast,
     "max_key($self, tree_root)\n--\n\nThe largest key in the tree, or `None` when empty. Cost is tree height."},
    {"full_scan", VMN_FAST(full_scan), kFast,
     "full_scan($self, tree_root)\n--\n\nEvery `(key, value)` pair in ascending key order."},
    {"range_scan", VMN_FAST(range_scan), kFast,
     "range_scan($self, tree_root, lo, hi)\n--\n\nEvery `(key, value)` pair with `lo <= key <= hi`, ascending."},
    {"check_integrity", VMN_FAST(check_integrity), kFast,
     "check_integrity($self, tree_root)\n--\n\nStructural invariants of the tree rooted at `tree_root`. Empty when clean."},
    {"db_size", header_method<&Store::db_size>, METH_NOARGS, "db_size($self)\n--\n\nThe total page count in the store file."},
    {"free_page_count", header_method<&Store::free_page_count>, METH_NOARGS,
     "free_page_count($self)\n--\n\nThe number of pages currently on the freelist."},
    {"read_count", read_count, METH_NOARGS,
     "read_count($self)\n--\n\nThe number of page reads since the last reset. Lets a cost assertion show\n"
     "per-insert reads track tree height, not row count."},
    {"reset_read_count", reset_read_count, METH_NOARGS, "reset_read_count($self)\n--\n\nReset the page-read counter to zero."},
    {"full_scan_count", full_scan_count, METH_NOARGS,
     "full_scan_count($self)\n--\n\nThe number of whole-tree ascending walks since the last reset. Stays at\n"
     "zero across the insert path."},
    {"reset_full_scan_count", reset_full_scan_count, METH_NOARGS,
     "reset_full_scan_count($self)\n--\n\nReset the full-scan counter to zero."},
    {nullptr, nullptr, 0, nullptr},
};

vmn::py::ClassSpec make_spec() {
  return vmn::py::ClassSpec{
      "vorn_mcp_native.store.Store",
      "A handle to a paged record store.\n\nWraps the native store behind a mutex so a host runtime can hold the handle\n"
      "across threads. Tree access is by root page number, mirroring the native\n"
      "`Store::create_tree` / `Store::tree` seam.",
      sizeof(vmn::py::Object<GuardedStore>),
      kMethods,
      nullptr,
      {{Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)}},
      true,
  };
}

// The type is built from make_spec through the cell; every method and register_class share this
// one cell.
vmn::py::TypeCell& store_type() {
  static vmn::py::TypeCell cell(make_spec);
  return cell;
}

}  // namespace

// Fails if the type cannot be created. Otherwise the module receives a reference to it under the
// name "Store".
vmn::py::Status register_class(PyObject* module) {
  PyTypeObject* t = VMN_TRY(store_type().get());
  return vmn::py::add_to_module(module, "Store", Ref::borrow(reinterpret_cast<PyObject*>(t)));
}

}  // namespace vmn::store::py
