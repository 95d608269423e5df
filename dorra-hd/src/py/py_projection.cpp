// project(emb): the SimHash projection, run without the interpreter lock on
// the caller's array, read in place.
#include <type_traits>
#include <variant>

#include "vmn/hd/projection.hpp"
#include "functions.hpp"
#include "vmn/numpy.hpp"

namespace vmn::hd::py {
namespace {
const vmn::py::Signature kProject("project", {"emb"});
}  // namespace

HD_PY_FUNCTION(project) {
  return call<1>(kProject, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    auto arr = VMN_TRY(vmn::py::arg("emb", v[0], vmn::py::to_array1<float>));
    if (!arr.contiguous()) return std::unexpected(vmn::py::not_contiguous_error());
    // An array over a foreign buffer may be misaligned for float; only then
    // is it copied.
    std::vector<float> copy;
    std::span<const float> emb;
    if (PyArray_ISALIGNED(reinterpret_cast<PyArrayObject*>(arr.object()))) {
      emb = VMN_TRY(arr.span());
    } else {
      copy = VMN_TRY(arr.to_vector());
      emb = copy;
    }
    auto r = vmn::py::allow_threads([&] { return projection::project(emb); });
    if (r) return vmn::py::from_bytes(*r);
    if (auto* e = std::get_if<HdError>(&r.error())) return std::unexpected(value_error(*e));
    vmn::py::panic(std::get<projection::MatrixFailure>(r.error()).text);
  });
}

}  // namespace vmn::hd::py
