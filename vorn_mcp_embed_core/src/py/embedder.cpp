// The Python class Embedder of vorn_mcp_native.embed.
//
// Arguments are converted, and `pool` parsed, with the interpreter lock
// held; construction (which may download the model) and encoding then run
// with it released and touch no Python object. `encode` borrows the object
// for reading only: the BertEmbedder is immutable, so any number of encodes
// run at once. Embedder errors become built-in exceptions: ValueError for a
// bad `pool`, RuntimeError for everything else.
#include "embedder.hpp"

#include <optional>
#include <string>

#include "vmn/embed/bert_embedder.hpp"

namespace vmn::embed::py {

using vmn::py::Error;
using vmn::py::Ref;
using vmn::py::Result;

namespace {

struct EmbedderObject {
  BertEmbedder embedder;
};

vmn::py::TypeCell& embedder_type();

std::unexpected<Error> raise(PyObject* type, const EmbedError& e) {
  return std::unexpected(Error::make(type, e.display()));
}

// None or a str.
Result<std::optional<std::string>> optional_text(PyObject* o) {
  if (!o || o == Py_None) return std::nullopt;
  return vmn::py::to_string(o);
}

PyObject* embedder_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Embedder.__new__", {"model_id=", "revision=", "pool="});
    PyObject* a[3];
    VMN_TRY(sig.parse_tuple(args, kwargs, a));
    auto model_id = VMN_TRY(vmn::py::arg("model_id", a[0], optional_text));
    auto revision = VMN_TRY(vmn::py::arg("revision", a[1], optional_text));
    auto pool_text = VMN_TRY(vmn::py::arg("pool", a[2], optional_text));
    // Before any file or environment access, with the lock held.
    std::optional<Pooling> pooling;
    if (pool_text) {
      auto p = bert::parse_pooling(*pool_text);
      if (!p) return raise(PyExc_ValueError, p.error());
      pooling = *p;
    }
    auto built = vmn::py::allow_threads([&] { return BertEmbedder::create(model_id, revision, pooling); });
    if (!built) return raise(PyExc_RuntimeError, built.error());
    // A failed allocation frees the embedder with this scope.
    return vmn::py::new_object(embedder_type(), EmbedderObject{std::move(*built)});
  });
}

PyObject* encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vmn::py::trampoline([&]() -> Result<Ref> {
    static const vmn::py::Signature sig("Embedder.encode", {"text"});
    PyObject* a[1];
    VMN_TRY(sig.parse(args, nargs, kwnames, a));
    auto b = VMN_TRY(vmn::py::borrow_shared<EmbedderObject>(embedder_type(), self));
    const std::string text = VMN_TRY(vmn::py::arg("text", a[0], vmn::py::to_string));
    const BertEmbedder& e = b->embedder;
    auto values = vmn::py::allow_threads([&] { return e.encode_on_pool(text); });
    if (!values) return raise(PyExc_RuntimeError, values.error());
    Ref out = VMN_TRY(vmn::py::checked(PyList_New(static_cast<Py_ssize_t>(values->size()))));
    for (size_t i = 0; i < values->size(); ++i) {
      Ref f = VMN_TRY(vmn::py::from_f64(static_cast<double>((*values)[i])));
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), f.release());
    }
    return out;
  });
}

#define VMN_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef kMethods[] = {
    {"encode", VMN_FAST(encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, text)\n--\n\n"
     "Encode a single text string to a 384-dim L2-normalized vector.\n\n"
     "The interpreter lock is released for the whole forward pass, so concurrent\n"
     "socket clients dispatched through asyncio.to_thread run their inference in\n"
     "parallel; this is safe because BertEmbedder::encode holds no Python objects."},
    {nullptr, nullptr, 0, nullptr},
};

vmn::py::ClassSpec embedder_spec() {
  return vmn::py::ClassSpec{
      "vorn_mcp_native.embed.Embedder",
      "Embedder(model_id=None, revision=None, pool=None)\n--\n\n"
      "BERT embedder for the model \"BAAI/bge-small-en-v1.5\" with 384-dimensional\n"
      "L2-normalised output. Constructed eagerly: the weights load from the\n"
      "model-hub cache in __new__. With VORN_MCP_EMBED_OFFLINE=1, construction fails\n"
      "loudly when any required file is missing instead of starting a silent\n"
      "network download.\n\n"
      "The class's module attribute places it in vorn_mcp_native.embed for the\n"
      "generated type-stub file that describes the tree of submodules.",
      sizeof(vmn::py::Object<EmbedderObject>),
      kMethods,
      nullptr,
      {{Py_tp_new, reinterpret_cast<void*>(embedder_new)},
       {Py_tp_dealloc, reinterpret_cast<void*>(vmn::py::dealloc_object<EmbedderObject>)}},
      false,
  };
}

vmn::py::TypeCell& embedder_type() {
  static vmn::py::TypeCell cell(embedder_spec);
  return cell;
}

}  // namespace

vmn::py::Status register_class(PyObject* module) {
  PyTypeObject* t = VMN_TRY(embedder_type().get());
  return vmn::py::add_to_module(module, "Embedder", Ref::borrow(reinterpret_cast<PyObject*>(t)));
}

}  // namespace vmn::embed::py
