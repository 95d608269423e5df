// fhrr_* functions: phase codes. Only fhrr_bundle releases the interpreter
// lock, after every item has been copied into owned vectors.
#include "vmn/hd/fhrr.hpp"
#include "functions.hpp"

namespace vmn::hd::py {
namespace {
// Each name list gives the keywords a caller may use and the names quoted in argument errors, and
// register.cpp repeats them in the text signatures, so renaming a parameter means changing both
// places.
const vmn::py::Signature kBind("fhrr_bind", {"a", "b"});
const vmn::py::Signature kUnbind("fhrr_unbind", {"bound", "key"});
const vmn::py::Signature kBundle("fhrr_bundle", {"hvs"});
const vmn::py::Signature kPermute("fhrr_permute", {"hv", "shift"});
const vmn::py::Signature kSimilarity("fhrr_similarity", {"a", "b"});
}  // namespace

// Both operands are kind-checked as bytes before fhrr::bind runs; a failure from bind itself
// reaches the caller through bytes_result as ValueError, not TypeError.
HD_PY_FUNCTION(fhrr_bind) {
  return call<2>(kBind, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    auto a = VMN_TRY(code_arg("a", v[0]));
    auto b = VMN_TRY(code_arg("b", v[1]));
    return bytes_result(fhrr::bind(a, b));
  });
}

HD_PY_FUNCTION(fhrr_unbind) {
  return call<2>(kUnbind, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    auto bound = VMN_TRY(code_arg("bound", v[0]));
    auto key = VMN_TRY(code_arg("key", v[1]));
    return bytes_result(fhrr::unbind(bound, key));
  });
}

// code_items copies every item while the lock is held, so other threads may change the list once
// allow_threads releases it; the outcome is turned into bytes or ValueError only after the lock is
// taken back.
HD_PY_FUNCTION(fhrr_bundle) {
  return call<1>(kBundle, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    PyObject* list = VMN_TRY(list_arg("hvs", v[0]));
    auto hvs = VMN_TRY(code_items(list));
    auto r = vmn::py::allow_threads([&] { return fhrr::bundle(hvs); });
    return bytes_result(r);
  });
}

// The permuted code goes straight to from_bytes with no error branch: any shift that fits int64 is
// accepted, and a larger one already failed in shift_arg.
HD_PY_FUNCTION(fhrr_permute) {
  return call<2>(kPermute, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    auto hv = VMN_TRY(code_arg("hv", v[0]));
    int64_t shift = VMN_TRY(shift_arg("shift", v[1]));
    return vmn::py::from_bytes(fhrr::permute(hv, shift));
  });
}

// The similarity comes back as a Python float; a kind error on either argument stops the call
// before fhrr::similarity runs.
HD_PY_FUNCTION(fhrr_similarity) {
  return call<2>(kSimilarity, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    auto a = VMN_TRY(code_arg("a", v[0]));
    auto b = VMN_TRY(code_arg("b", v[1]));
    return vmn::py::from_f64(fhrr::similarity(a, b));
  });
}

}  // namespace vmn::hd::py
