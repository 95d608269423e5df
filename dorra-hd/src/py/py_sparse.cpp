// sparse_* functions: index-set codes, all with the interpreter lock held.
#include "vmn/hd/sparse.hpp"
#include "functions.hpp"

namespace vmn::hd::py {
namespace {
// Each name list gives the keywords a caller may use and the names quoted in argument errors.
const vmn::py::Signature kBind("sparse_bind", {"a", "b"});
const vmn::py::Signature kUnbind("sparse_unbind", {"bound", "key"});
const vmn::py::Signature kBundle("sparse_bundle", {"hvs"});
const vmn::py::Signature kPermute("sparse_permute", {"hv", "shift"});
const vmn::py::Signature kSimilarity("sparse_similarity", {"a", "b"});

// Both kinds are checked before either list's items are converted.
template <class Op>
Result<Ref> two_lists(std::array<PyObject*, 2>& v, const char* first, const char* second, Op op) {
  // Both list checks run before index_items on either list. So a non-list `b` reports its
  // TypeError even when `a` holds 70000, which would otherwise fail first with OverflowError.
  PyObject* x = VMN_TRY(list_arg(first, v[0]));
  PyObject* y = VMN_TRY(list_arg(second, v[1]));
  auto xs = VMN_TRY(index_items(x));
  auto ys = VMN_TRY(index_items(y));
  return op(xs, ys);
}
}  // namespace

// Both lists become index vectors, and bind's result is built as a new list of Python ints.
HD_PY_FUNCTION(sparse_bind) {
  return call<2>(kBind, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    return two_lists(v, "a", "b", [](auto& a, auto& b) { return index_list_result(sparse::bind(a, b)); });
  });
}

HD_PY_FUNCTION(sparse_unbind) {
  return call<2>(kUnbind, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    return two_lists(v, "bound", "key",
                     [](auto& a, auto& b) { return index_list_result(sparse::unbind(a, b)); });
  });
}

// Each inner item must itself be a list of integers from 0 to 65535; the first bad one stops the
// call.
HD_PY_FUNCTION(sparse_bundle) {
  return call<1>(kBundle, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    PyObject* list = VMN_TRY(list_arg("hvs", v[0]));
    auto hvs = VMN_TRY(index_list_items(list));
    return index_list_result(sparse::bundle(hvs));
  });
}

// The shift is converted before the list items, so a shift too large for int64 is reported ahead
// of an out-of-range item.
HD_PY_FUNCTION(sparse_permute) {
  return call<2>(kPermute, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    PyObject* list = VMN_TRY(list_arg("hv", v[0]));
    int64_t shift = VMN_TRY(shift_arg("shift", v[1]));
    auto hv = VMN_TRY(index_items(list));
    return index_list_result(sparse::permute(hv, shift));
  });
}

// Both lists are checked and converted first, and the similarity is returned as a Python float.
HD_PY_FUNCTION(sparse_similarity) {
  return call<2>(kSimilarity, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    return two_lists(v, "a", "b",
                     [](auto& a, auto& b) { return vmn::py::from_f64(sparse::similarity(a, b)); });
  });
}

}  // namespace vmn::hd::py
