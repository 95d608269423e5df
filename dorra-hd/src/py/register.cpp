// Registration of the vorn_mcp_native.hd submodule: sixteen functions, in
// this order, each documented by its text signature alone.
#include "functions.hpp"
#include "vmn/submodules.hpp"

namespace vmn::hd::py {
namespace {

// These flags must match the HD_PY_FUNCTION signature (fast arguments plus keyword names); the
// cast through a plain function pointer only makes that signature fit PyCFunction.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// The doc text is the signature followed by "\n--\n\n", the form the interpreter reads as
// __text_signature__, so no further doc text follows it.
#define HD_PY_DEF(name, sig) \
  { #name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), kFlags, sig "\n--\n\n" }

// Entries are added in array order.
PyMethodDef kFunctions[] = {
    HD_PY_DEF(project, "project(emb)"),
    HD_PY_DEF(bsc_bind, "bsc_bind(a, b)"),
    HD_PY_DEF(bsc_bundle, "bsc_bundle(bound_hvs, d)"),
    HD_PY_DEF(bsc_permute, "bsc_permute(hv, shift)"),
    HD_PY_DEF(bsc_hamming, "bsc_hamming(a, b)"),
    HD_PY_DEF(bsc_cosine_packed, "bsc_cosine_packed(a, b)"),
    HD_PY_DEF(fhrr_bind, "fhrr_bind(a, b)"),
    HD_PY_DEF(fhrr_unbind, "fhrr_unbind(bound, key)"),
    HD_PY_DEF(fhrr_bundle, "fhrr_bundle(hvs)"),
    HD_PY_DEF(fhrr_permute, "fhrr_permute(hv, shift)"),
    HD_PY_DEF(fhrr_similarity, "fhrr_similarity(a, b)"),
    HD_PY_DEF(sparse_bind, "sparse_bind(a, b)"),
    HD_PY_DEF(sparse_unbind, "sparse_unbind(bound, key)"),
    HD_PY_DEF(sparse_bundle, "sparse_bundle(hvs)"),
    HD_PY_DEF(sparse_permute, "sparse_permute(hv, shift)"),
    HD_PY_DEF(sparse_similarity, "sparse_similarity(a, b)"),
};

#undef HD_PY_DEF

}  // namespace

vmn::py::Status register_submodule(PyObject* module) {
  // Stops at the first add_function failure and returns it; functions added before that one stay
  // on the module.
  for (PyMethodDef& def : kFunctions) VMN_TRY(vmn::py::add_function(module, &def));
  return {};
}

}  // namespace vmn::hd::py
