// The vorn_mcp_native.graph submodule: nine module-level functions over CSR
// arrays. Every array function converts its arguments, checks contiguity,
// validates as far as that function does, copies the arrays while it holds
// the interpreter lock (so another thread writing to them meanwhile cannot
// turn a checked node id into a wild read), releases the lock for the kernel
// and converts the result back.
#include <array>
#include <type_traits>

#include "vmn/numpy.hpp"
#include "vmn/submodules.hpp"
#include "vmn/graph/graph.hpp"

namespace vmn::graph::py {

namespace {

using graph::Csr;
using graph::GraphError;
using graph::GraphResult;
using vmn::py::Array1;
using vmn::py::Error;
using vmn::py::Ref;
using vmn::py::Result;
using vmn::py::Status;

Error to_py_error(const GraphError& e) {
  switch (e.kind) {
    case GraphError::Kind::Empty:
    case GraphError::Kind::Disconnected:
      return Error::make(PyExc_RuntimeError, e.text());
    case GraphError::Kind::NoMemory:
      return Error::make(PyExc_MemoryError, e.text());
    default:
      return Error::make(PyExc_ValueError, e.text());
  }
}

template <class T>
Result<T> lift(GraphResult<T>&& r) {
  if (!r) return std::unexpected(to_py_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The converted (indptr, indices, n_nodes) of one call, arrays still borrowed.
struct CsrArgs {
  Array1<int64_t> indptr;
  Array1<int64_t> indices;
  uint64_t n_nodes;
};

Result<CsrArgs> csr_args(std::span<PyObject*> a) {
  auto indptr = VMN_TRY(vmn::py::arg("indptr", a[0], vmn::py::to_array1<int64_t>));
  auto indices = VMN_TRY(vmn::py::arg("indices", a[1], vmn::py::to_array1<int64_t>));
  uint64_t n = VMN_TRY(vmn::py::arg("n_nodes", a[2], vmn::py::to_u64));
  return CsrArgs{std::move(indptr), std::move(indices), n};
}

Status check_contiguous(const CsrArgs& c) {
  if (!c.indptr.contiguous() || !c.indices.contiguous()) return std::unexpected(vmn::py::not_contiguous_error());
  return {};
}

// How one function treats its arrays before the kernel: the wording of its
// length check, whether its kernel indexes nodes with 32 bits, and whether
// it runs the full `validate_csr`.
struct Checks {
  graph::LengthRule length;
  bool narrow;
  bool validate;
};

// Checks contiguity, the length of `indptr` and the node range on the
// borrowed arrays (none of which reads an element, so an oversized graph is
// refused before gigabytes are copied), then copies the arrays while the
// lock is held and validates the copy: another thread writing to the caller's
// arrays meanwhile cannot turn a checked node id into a wild read.
Result<Csr> checked_copy(const CsrArgs& c, Checks checks) {
  VMN_TRY(check_contiguous(c));
  VMN_TRY(lift(graph::check_length(c.indptr.size(), c.n_nodes, checks.length)));
  if (checks.narrow) VMN_TRY(lift(graph::check_node_range(c.n_nodes)));
  Csr g;
  g.indptr = VMN_TRY(c.indptr.to_vector());
  g.indices = VMN_TRY(c.indices.to_vector());
  g.n_nodes = c.n_nodes;
  if (checks.validate) VMN_TRY(lift(graph::validate_csr(g)));
  return g;
}

constexpr Checks kBetweennessChecks{graph::LengthRule::Betweenness, true, false};
constexpr Checks kBuilderChecks{graph::LengthRule::Builder, true, false};
constexpr Checks kSelfloopChecks{graph::LengthRule::Builder, false, false};
constexpr Checks kClusteringChecks{graph::LengthRule::Validate, false, true};
constexpr Checks kPathChecks{graph::LengthRule::Validate, true, true};

// Runs kernel(g) with the interpreter lock released and frees the copy there
// too, before the (possibly large) Python result is built.
template <class F>
auto without_lock(Csr&& g, F&& kernel) {
  return vmn::py::allow_threads([&] {
    Csr owned = std::move(g);
    return kernel(owned);
  });
}

// Holds off the cyclic garbage collector while a result of many small lists
// is built. Every 700 new containers would otherwise start a collection, and
// the older generations' share of them walks every live container of the
// process: on a graph of many small components in a process with a large
// heap, that took most of the call. Lists of ints form no cycles; the
// collector runs once more at the next allocation after this.
class GcPaused {
 public:
  GcPaused() : was_enabled_(PyGC_Disable()) {}
  ~GcPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPaused(const GcPaused&) = delete;
  GcPaused& operator=(const GcPaused&) = delete;

 private:
  int was_enabled_;
};

Result<Ref> list_of_ints(std::span<const uint32_t> v) {
  Ref list = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* x = PyLong_FromLong(static_cast<long>(v[i]));  // one call less than the unsigned form
    if (!x) return vmn::py::fetched();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), x);
  }
  return list;
}

Result<Ref> pair(Ref a, Ref b) {
  Ref t = VMN_TRY(vmn::py::checked(PyTuple_New(2)));
  PyTuple_SET_ITEM(t.get(), 0, a.release());
  PyTuple_SET_ITEM(t.get(), 1, b.release());
  return t;
}

// ---- the functions ------------------------------------------------------------

PyObject* answer(PyObject*, PyObject*) {
  return vmn::py::trampoline([]() -> Result<Ref> { return vmn::py::from_i64(42); });
}

const vmn::py::Signature kBetweenness("betweenness_centrality", {"indptr", "indices", "n_nodes", "normalized="});

Result<Ref> betweenness_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 4> s;
  VMN_TRY(kBetweenness.parse(args, nargs, kwnames, s));
  CsrArgs c = VMN_TRY(csr_args(s));
  bool normalized = s[3] ? VMN_TRY(vmn::py::arg("normalized", s[3], vmn::py::to_bool)) : true;
  Csr g = VMN_TRY(checked_copy(c, kBetweennessChecks));
  std::vector<double> bc =
      VMN_TRY(lift(without_lock(std::move(g), [&](const Csr& c) { return graph::betweenness(c, normalized); })));
  std::vector<int64_t> ids(bc.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
  const auto n = static_cast<npy_intp>(bc.size());
  Ref values = VMN_TRY(vmn::py::array_from_vector(std::move(bc), {n}));
  Ref nodes = VMN_TRY(vmn::py::array_from_vector(std::move(ids), {n}));
  return pair(std::move(values), std::move(nodes));
}

PyObject* betweenness_centrality(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return vmn::py::trampoline([&] { return betweenness_impl(a, n, kw); });
}

const vmn::py::Signature kClustering("average_clustering", {"indptr", "indices", "n_nodes"});

PyObject* average_clustering(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    std::array<PyObject*, 3> s;
    VMN_TRY(kClustering.parse(a, n, kw, s));
    CsrArgs c = VMN_TRY(csr_args(s));
    Csr g = VMN_TRY(checked_copy(c, kClusteringChecks));
    double v = without_lock(std::move(g), graph::average_clustering);
    return vmn::py::from_f64(v);
  });
}

const vmn::py::Signature kComponents("connected_components", {"indptr", "indices", "n_nodes"});

PyObject* connected_components(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    std::array<PyObject*, 3> s;
    VMN_TRY(kComponents.parse(a, n, kw, s));
    CsrArgs c = VMN_TRY(csr_args(s));
    Csr g = VMN_TRY(checked_copy(c, kBuilderChecks));
    auto comps = VMN_TRY(lift(without_lock(std::move(g), graph::connected_components)));
    GcPaused paused;
    Ref out = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(comps.count()))));
    for (size_t c = 0; c < comps.count(); ++c) {
      std::span<const uint32_t> members(comps.members.data() + comps.offsets[c],
                                        comps.members.data() + comps.offsets[c + 1]);
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(c), VMN_TRY(list_of_ints(members)).release());
    }
    return out;
  });
}

const vmn::py::Signature kIsConnected("is_connected", {"indptr", "indices", "n_nodes"});

PyObject* is_connected(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    std::array<PyObject*, 3> s;
    VMN_TRY(kIsConnected.parse(a, n, kw, s));
    CsrArgs c = VMN_TRY(csr_args(s));
    if (c.n_nodes == 0) return vmn::py::fail(PyExc_ValueError, "Connectivity is undefined for the null graph.");
    Csr g = VMN_TRY(checked_copy(c, kBuilderChecks));
    bool connected = VMN_TRY(lift(without_lock(std::move(g), graph::is_connected)));
    return vmn::py::from_bool(connected);
  });
}

const vmn::py::Signature kSelfloops("selfloop_edges", {"indptr", "indices", "n_nodes"});

PyObject* selfloop_edges(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    std::array<PyObject*, 3> s;
    VMN_TRY(kSelfloops.parse(a, n, kw, s));
    CsrArgs c = VMN_TRY(csr_args(s));
    Csr g = VMN_TRY(checked_copy(c, kSelfloopChecks));
    auto nodes = VMN_TRY(lift(without_lock(std::move(g), graph::selfloop_nodes)));
    Ref out = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(nodes.size()))));
    for (size_t i = 0; i < nodes.size(); ++i) {
      Ref u = VMN_TRY(vmn::py::from_u64(nodes[i]));
      Ref t = VMN_TRY(pair(u.clone(), u.clone()));
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), t.release());
    }
    return out;
  });
}

const vmn::py::Signature kGnm("gnm_random_graph", {"n", "m", "seed"});

PyObject* gnm_random_graph(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    std::array<PyObject*, 3> s;
    VMN_TRY(kGnm.parse(a, n, kw, s));
    uint64_t nodes = VMN_TRY(vmn::py::arg("n", s[0], vmn::py::to_u64));
    uint64_t edges = VMN_TRY(vmn::py::arg("m", s[1], vmn::py::to_u64));
    uint64_t seed = VMN_TRY(vmn::py::arg("seed", s[2], vmn::py::to_u64));
    auto lists = VMN_TRY(lift(vmn::py::allow_threads([&] { return graph::gnm_random_graph(nodes, edges, seed); })));
    Ref u = VMN_TRY(list_of_ints(lists.first));
    lists.first = {};
    Ref v = VMN_TRY(list_of_ints(lists.second));
    return pair(std::move(u), std::move(v));
  });
}

const vmn::py::Signature kAspl("average_shortest_path_length", {"indptr", "indices", "n_nodes"});

PyObject* average_shortest_path_length(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    std::array<PyObject*, 3> s;
    VMN_TRY(kAspl.parse(a, n, kw, s));
    CsrArgs c = VMN_TRY(csr_args(s));
    Csr g = VMN_TRY(checked_copy(c, kPathChecks));
    double v = VMN_TRY(
        lift(without_lock(std::move(g), [](const Csr& c) { return graph::average_shortest_path_length(c); })));
    return vmn::py::from_f64(v);
  });
}

const vmn::py::Signature kAsplSampled("average_shortest_path_length_sampled",
                                 {"indptr", "indices", "n_nodes", "n_sources"});

PyObject* average_shortest_path_length_sampled(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    std::array<PyObject*, 4> s;
    VMN_TRY(kAsplSampled.parse(a, n, kw, s));
    CsrArgs c = VMN_TRY(csr_args(s));
    uint64_t sources = VMN_TRY(vmn::py::arg("n_sources", s[3], vmn::py::to_u64));
    Csr g = VMN_TRY(checked_copy(c, kPathChecks));
    double v = VMN_TRY(
        lift(without_lock(std::move(g), [&](const Csr& c) { return graph::average_shortest_path_length_sampled(c, sources); })));
    return vmn::py::from_f64(v);
  });
}

#define VMN_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef kFunctions[] = {
    {"answer", answer, METH_NOARGS,
     "answer()\n--\n\n"
     "Wiring probe: returns 42, so that a smoke test can prove the graph submodule is mounted and\n"
     "that registration placed a live callable on it."},
    {"betweenness_centrality", VMN_FASTCALL(betweenness_centrality), METH_FASTCALL | METH_KEYWORDS,
     "betweenness_centrality(indptr, indices, n_nodes, normalized=True)\n--\n\n"
     "Betweenness centrality of every node, returned as (centrality, node_indices): a float64\n"
     "array and the int64 node id of each element. An undirected graph is built from the CSR\n"
     "buffers and Brandes' algorithm runs with the interpreter lock released. node_indices lets\n"
     "the caller map each value to its node without assuming that insertion order and row\n"
     "order coincide. The computation is unweighted: a weight array produced alongside the CSR\n"
     "arrays is not accepted."},
    {"average_clustering", VMN_FASTCALL(average_clustering), METH_FASTCALL | METH_KEYWORDS,
     "average_clustering(indptr, indices, n_nodes)\n--\n\n"
     "Local (Watts-Strogatz) average clustering coefficient. Returns 0.0 on empty graphs and\n"
     "raises ValueError when the length of indptr is not n_nodes + 1. The arrays are copied\n"
     "before the interpreter lock is released."},
    {"connected_components", VMN_FASTCALL(connected_components), METH_FASTCALL | METH_KEYWORDS,
     "connected_components(indptr, indices, n_nodes)\n--\n\n"
     "Connected components as a list of sorted node-id lists, ordered by their smallest id;\n"
     "an empty list when n_nodes is 0."},
    {"is_connected", VMN_FASTCALL(is_connected), METH_FASTCALL | METH_KEYWORDS,
     "is_connected(indptr, indices, n_nodes)\n--\n\n"
     "True exactly when the graph has one connected component. Raises ValueError when\n"
     "n_nodes is 0."},
    {"selfloop_edges", VMN_FASTCALL(selfloop_edges), METH_FASTCALL | METH_KEYWORDS,
     "selfloop_edges(indptr, indices, n_nodes)\n--\n\n"
     "Every (u, u) self-loop, once per row rather than once per occurrence, found without\n"
     "building a graph."},
    {"gnm_random_graph", VMN_FASTCALL(gnm_random_graph), METH_FASTCALL | METH_KEYWORDS,
     "gnm_random_graph(n, m, seed)\n--\n\n"
     "Undirected G(n, m) Erdos-Renyi random graph, reproducible from seed. Returns the edge\n"
     "list as the pair (u_list, v_list), each of length m. Raises ValueError when n is 0 or\n"
     "m exceeds n(n-1)/2."},
    {"average_shortest_path_length", VMN_FASTCALL(average_shortest_path_length), METH_FASTCALL | METH_KEYWORDS,
     "average_shortest_path_length(indptr, indices, n_nodes)\n--\n\n"
     "Average shortest path length of the largest connected component, computed with the\n"
     "interpreter lock released."},
    {"average_shortest_path_length_sampled", VMN_FASTCALL(average_shortest_path_length_sampled),
     METH_FASTCALL | METH_KEYWORDS,
     "average_shortest_path_length_sampled(indptr, indices, n_nodes, n_sources)\n--\n\n"
     "Bounded-memory estimate of the average shortest path length of the largest connected\n"
     "component from breadth-first searches at n_sources landmarks. Fully deterministic: the\n"
     "landmarks are evenly strided over the sorted node ids and no random numbers are used.\n"
     "n_sources at or above the component's size gives the exact value."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

vmn::py::Status register_submodule(PyObject* module) {
  for (PyMethodDef* def = kFunctions; def->ml_name; ++def) VMN_TRY(vmn::py::add_function(module, def));
  return {};
}

}  // namespace vmn::graph::py
