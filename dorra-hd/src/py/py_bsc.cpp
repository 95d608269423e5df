// bsc_* functions: binary spatter codes. Only bsc_bundle releases the
// interpreter lock, after every item has been copied into owned vectors.
#include "vmn/hd/bsc.hpp"
#include "functions.hpp"

namespace vmn::hd::py {
namespace {
const vmn::py::Signature kBind("bsc_bind", {"a", "b"});
const vmn::py::Signature kBundle("bsc_bundle", {"bound_hvs", "d"});
const vmn::py::Signature kPermute("bsc_permute", {"hv", "shift"});
const vmn::py::Signature kHamming("bsc_hamming", {"a", "b"});
const vmn::py::Signature kCosine("bsc_cosine_packed", {"a", "b"});
}  // namespace

HD_PY_FUNCTION(bsc_bind) {
  return call<2>(kBind, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    auto a = VMN_TRY(code_arg("a", v[0]));
    auto b = VMN_TRY(code_arg("b", v[1]));
    return bytes_result(bsc::bind(a, b));
  });
}

HD_PY_FUNCTION(bsc_bundle) {
  return call<2>(kBundle, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    PyObject* list = VMN_TRY(list_arg("bound_hvs", v[0]));
    uint64_t d = VMN_TRY(bit_count_arg("d", v[1]));
    auto hvs = VMN_TRY(code_items(list));
    auto len = bsc::bundle_length(hvs, d);
    if (!len) return std::unexpected(value_error(len.error()));
    // The result is allocated once, as the bytes object itself, so that a
    // huge d fails here with MemoryError and a large one needs no copy.
    if (*len > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return vmn::py::fail(PyExc_MemoryError, "");
    Ref out = VMN_TRY(vmn::py::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*len))));
    std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out.get())), *len);
    vmn::py::allow_threads([&] { bsc::bundle_into(hvs, buf); });  // `out` is not shared yet
    return out;
  });
}

HD_PY_FUNCTION(bsc_permute) {
  return call<2>(kPermute, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    auto hv = VMN_TRY(code_arg("hv", v[0]));
    int64_t shift = VMN_TRY(shift_arg("shift", v[1]));
    return vmn::py::from_bytes(bsc::permute(hv, shift));
  });
}

HD_PY_FUNCTION(bsc_hamming) {
  return call<2>(kHamming, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    auto a = VMN_TRY(code_arg("a", v[0]));
    auto b = VMN_TRY(code_arg("b", v[1]));
    return vmn::py::from_f64(bsc::hamming(a, b));
  });
}

HD_PY_FUNCTION(bsc_cosine_packed) {
  return call<2>(kCosine, args, nargs, kwnames, [](auto& v) -> Result<Ref> {
    auto a = VMN_TRY(code_arg("a", v[0]));
    auto b = VMN_TRY(code_arg("b", v[1]));
    return vmn::py::from_f64(bsc::cosine_packed(a, b));
  });
}

}  // namespace vmn::hd::py
