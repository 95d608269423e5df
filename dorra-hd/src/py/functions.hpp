// The sixteen module-level functions of vorn_mcp_native.hd, each with the
// interpreter's fast calling convention with keywords. Defined in
// py_projection.cpp, py_bsc.cpp, py_fhrr.cpp and py_sparse.cpp; registered in
// register.cpp.
#pragma once

#include <array>
#include <expected>

#include "args.hpp"

namespace vmn::hd::py {

#define HD_PY_FUNCTION(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

HD_PY_FUNCTION(project);
HD_PY_FUNCTION(bsc_bind);
HD_PY_FUNCTION(bsc_bundle);
HD_PY_FUNCTION(bsc_permute);
HD_PY_FUNCTION(bsc_hamming);
HD_PY_FUNCTION(bsc_cosine_packed);
HD_PY_FUNCTION(fhrr_bind);
HD_PY_FUNCTION(fhrr_unbind);
HD_PY_FUNCTION(fhrr_bundle);
HD_PY_FUNCTION(fhrr_permute);
HD_PY_FUNCTION(fhrr_similarity);
HD_PY_FUNCTION(sparse_bind);
HD_PY_FUNCTION(sparse_unbind);
HD_PY_FUNCTION(sparse_bundle);
HD_PY_FUNCTION(sparse_permute);
HD_PY_FUNCTION(sparse_similarity);

// Binds the call to `sig` and runs body(std::array<PyObject*, N>&) under the
// trampoline.
template <size_t N, class Body>
PyObject* call(const vmn::py::Signature& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Body&& body) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    std::array<PyObject*, N> v{};
    VMN_TRY(sig.parse(args, nargs, kwnames, v));
    return body(v);
  });
}

// A byte-vector outcome as bytes, or its HdError as ValueError.
template <class V>
Result<Ref> bytes_result(const std::expected<V, HdError>& r) {
  if (!r) return std::unexpected(value_error(r.error()));
  return vmn::py::from_bytes(*r);
}

}  // namespace vmn::hd::py
