"""vorn_mcp_native.embed.Embedder over a tiny random BERT: the forward pass
against a float64 transcription, its edge cases, the Python surface, and its
worker pool under threads and fork()."""

import glob
import inspect
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vorn_mcp_native

pytest.importorskip("tokenizers")
sys.path.insert(0, os.path.dirname(__file__))
import embed_tiny as tiny  # noqa: E402

Embedder = vorn_mcp_native.embed.Embedder


@pytest.fixture(autouse=True)
def hub_env(tmp_path, monkeypatch):
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.setenv("HF_ENDPOINT", "https://127.0.0.1:9")  # a stray request fails loudly
    monkeypatch.setenv("VORN_MCP_EMBED_OFFLINE", "1")
    monkeypatch.delenv("VORN_MCP_EMBED_TEXT_PREFIX", raising=False)
    return tmp_path / "hf"


@pytest.fixture
def model(hub_env):
    return tiny.Model(str(hub_env), "base")


def bits(v):
    return np.asarray(v, np.float32).view(np.uint32)


def close_to(got, want):
    got = np.asarray(got, np.float64)
    assert len(got) == 384
    assert np.abs(got - want).max() <= 1e-5
    assert got @ want / np.linalg.norm(got) / np.linalg.norm(want) >= 0.999999


TEXTS = ["", "alpha", "the cat sat on the mat.", "Big RED dogs running, small blue cats!",
         "one two three four five six seven eight nine ten " * 2, "x y z ??? unknownword alpha"]


@pytest.mark.parametrize("layers,heads", [(0, 12), (1, 6), (2, 12), (2, 6)])
def test_forward_matches_float64_reference(hub_env, layers, heads):
    m = tiny.Model(str(hub_env), f"l{layers}h{heads}", g=tiny.geometry(layers, heads))
    for pool in ("cls", "mean"):
        e = m.embedder(pool)
        for text in TEXTS:
            close_to(e.encode(text), m.reference(text, pool))


def test_layer_norm_eps_is_read_from_the_config(hub_env):
    # Embeddings of spread ~3e-3 give the first LayerNorm a variance near
    # 1e-5, so the eps in config.json changes its output by about a third;
    # with the 1e-12 of the other fixtures it changes nothing that shows.
    g = tiny.geometry(layers=1, eps=1e-5)
    w = tiny.random_weights(g)
    for name in ("word", "position", "token_type"):
        dtype, arr = w[f"embeddings.{name}_embeddings.weight"]
        w[f"embeddings.{name}_embeddings.weight"] = (dtype, arr * np.float32(6e-3))
    m = tiny.Model(str(hub_env), "eps", g=g, weights=w)
    for pool in ("cls", "mean"):
        e = m.embedder(pool)
        for text in TEXTS:
            close_to(e.encode(text), m.reference(text, pool))


def test_edge_cases_each_followed_by_a_good_encode(hub_env, model, monkeypatch):
    root = str(hub_env)
    good_text = "the dog sat"
    mean = model.embedder("mean")
    good = mean.encode(good_text)

    def padded(name, **padding):
        return tiny.Model(root, name, weights=model.weights, tokenizer=tiny.tokenizer_json(padding=padding))

    def vocab41():
        return tiny.Model(root, "vocab41", weights=model.weights,
                          tokenizer=tiny.tokenizer_json(vocab=tiny.VOCAB + ["overflow"]))

    def constant_rows():
        w = dict(model.weights)
        w["embeddings.word_embeddings.weight"] = (
            "F32", np.repeat(np.linspace(-60, 60, 40, dtype=np.float32)[:, None], 384, 1))
        for name in ("embeddings.position_embeddings.weight", "embeddings.token_type_embeddings.weight"):
            w[name] = ("F32", np.zeros_like(w[name][1]))
        return tiny.Model(root, "constant", weights=w)

    def zero_norm():
        g = tiny.geometry(layers=0)
        w = tiny.random_weights(g)
        for name in ("embeddings.LayerNorm.weight", "embeddings.LayerNorm.bias"):
            w[name] = ("F32", np.zeros(384, np.float32))
        return tiny.Model(root, "zero", g=g, weights=w)

    def no_special():
        return tiny.Model(root, "nospecial", weights=model.weights, tokenizer=tiny.tokenizer_json(special=False))

    # (what, make the model, pool, text, expected: "ref" | "same:<text>" | "finite" | error text)
    rows = [
        ("empty text", lambda: model, "mean", "", "ref"),
        ("truncation", lambda: model, "mean", "cat " * 50, "same:" + "cat " * 30),
        ("one piece averages three rows", lambda: model, "mean", "dog", "ref"),
        ("right padding", lambda: padded("right", length=12), "mean", "the cat sat", "same:the cat sat"),
        ("left padding", lambda: padded("left", length=12, direction="left"), "mean", "the cat sat", "ref"),
        ("padding past max_position", lambda: padded("long", length=40), "mean", "the cat",
         "vmn-tensor error: index 32 out of range for position_embeddings of 32 rows"),
        ("id past vocab_size", vocab41, "cls", "alpha overflow",
         "vmn-tensor error: index 40 out of range for word_embeddings of 40 rows"),
        ("zero-length sequence", no_special, "cls", "",
         "vmn-tensor error: empty token sequence: nothing to embed"),
        ("constant rows", constant_rows, "mean", "alpha beta gamma", "finite"),
        ("zero norm", zero_norm, "cls", "alpha",
         "vmn-tensor error: cannot normalise the pooled vector: its norm is 0"),
    ]
    for what, make, pool, text, expected in rows:
        m = make()
        e = m.embedder(pool)
        if expected.startswith("vmn-"):
            with pytest.raises(RuntimeError) as info:
                e.encode(text)
            assert type(info.value) is RuntimeError and str(info.value) == expected, what
        else:
            got = e.encode(text)
            if expected == "ref":
                close_to(got, m.reference(text, pool))
            elif expected == "finite":
                assert np.isfinite(got).all(), what
            else:
                assert np.array_equal(bits(got), bits(e.encode(expected[5:]))), what
        assert np.array_equal(bits(mean.encode(good_text)), bits(good)), what


def test_prefix_is_put_in_front_of_every_text(model, monkeypatch):
    plain = model.embedder()
    monkeypatch.setenv("VORN_MCP_EMBED_TEXT_PREFIX", "alpha beta ")
    prefixed = model.embedder()
    monkeypatch.delenv("VORN_MCP_EMBED_TEXT_PREFIX")
    for text in ["the cat", "", "x"]:
        assert np.array_equal(bits(prefixed.encode(text)), bits(plain.encode("alpha beta " + text)))


def test_pool_argument(model):
    cls = bits(model.embedder("cls").encode("the cat"))
    mean = bits(model.embedder("mean").encode("the cat"))
    assert not np.array_equal(cls, mean)
    for value, want in [("  MEAN ", mean), ("\u3000Cls\t", cls), (None, cls)]:
        assert np.array_equal(bits(model.embedder(value).encode("the cat")), want), value
    assert np.array_equal(bits(Embedder(model.model_id, model.REVISION).encode("the cat")), cls)


@pytest.mark.parametrize("value,shown", [("", '""'), ("max", '"max"'), (" Ma\"x\\ ", '"ma\\"x\\\\"'),
                                         ("a\nb", '"a\\nb"')])
def test_bad_pool_is_value_error_before_any_file(hub_env, monkeypatch, value, shown):
    # No cache, no home, no network: only the pool text is looked at.
    monkeypatch.delenv("HF_HOME")
    monkeypatch.setenv("HOME", "/nonexistent")
    monkeypatch.delenv("VORN_MCP_EMBED_OFFLINE")
    with pytest.raises(ValueError) as info:
        Embedder("no/such-model", None, value)
    assert type(info.value) is ValueError
    assert str(info.value) == f"vmn-hub error: invalid pooling mode {shown}; valid: cls, mean"


def test_python_surface(model):
    e = model.embedder()
    table = [
        (lambda: Embedder(1), TypeError, "argument 'model_id': "),
        (lambda: Embedder(None, 2), TypeError, "argument 'revision': "),
        (lambda: Embedder(pool=b"cls"), TypeError, "argument 'pool': "),
        (lambda: Embedder(None, None, None, None), TypeError, ""),
        (lambda: Embedder(nope=1), TypeError, ""),
        (lambda: e.encode(b"x"), TypeError, "argument 'text': "),
        (lambda: e.encode(None), TypeError, "argument 'text': "),
        (lambda: e.encode(), TypeError, ""),
        (lambda: Embedder.encode(object(), "x"), TypeError, ""),
        (lambda: Embedder("no/model"), RuntimeError, "vmn-hub error: model.safetensors not in HF cache"),
    ]
    for call, exc, prefix in table:
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc
        assert str(info.value).startswith(prefix), str(info.value)
    with pytest.raises(TypeError):
        type("Sub", (Embedder,), {})
    assert str(inspect.signature(Embedder)) == "(model_id=None, revision=None, pool=None)"
    assert str(inspect.signature(Embedder.encode)) == "(self, /, text)"
    assert Embedder.__module__ == "vorn_mcp_native.embed" and Embedder.__name__ == "Embedder"
    assert Embedder.encode.__doc__.startswith("Encode a single text string to a 384-dim L2-normalized vector.")
    assert "Embedder" in vorn_mcp_native.embed.__all__
    assert [n for n in dir(e) if not n.startswith("__")] == ["encode"]
    v = e.encode(text="the cat")
    assert type(v) is list and len(v) == 384 and all(type(x) is float for x in v)
    assert abs(sum(x * x for x in v) - 1.0) < 1e-5


def test_bad_config_is_runtime_error(hub_env):
    cfg = dict(model_type="bert", **tiny.geometry())
    cfg["hidden_size"] = 768
    m = tiny.Model(str(hub_env), "wide", config=cfg)
    with pytest.raises(RuntimeError) as info:
        m.embedder()
    assert str(info.value).startswith("vmn-hub error: tiny/wide: hidden_size 768 != 384")


def test_weight_file_errors_are_runtime_errors(hub_env):
    root = str(hub_env)
    m = tiny.Model(root, "broken")
    path = os.path.join(root, "hub", "models--tiny--broken", "snapshots", m.REVISION, "model.safetensors")
    good = open(path, "rb").read()
    for data, text in [(good[:4], "file too short"), (good[:100], "header length past the end"),
                       ((10).to_bytes(8, "little") + b"{not json}" + b"\0" * 8, "not valid JSON")]:
        open(path, "wb").write(data)
        with pytest.raises(RuntimeError) as info:
            m.embedder()
        assert str(info.value).startswith("vmn-tensor error: ") and text in str(info.value)


def test_threads_get_the_serial_results(model):
    e = model.embedder("mean")
    texts = [" ".join(tiny.WORDS[(i * 7 + j) % 35] for j in range(i % 25 + 1)) for i in range(50)]
    serial = [bits(e.encode(t)) for t in texts]
    errors = []

    def worker(k):
        try:
            for i, t in enumerate(texts[k:] + texts[:k]):
                if not np.array_equal(bits(e.encode(t)), serial[(i + k) % 50]):
                    errors.append((k, i))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def embed_workers():
    names = []
    for path in glob.glob(f"/proc/{os.getpid()}/task/*/comm"):
        try:
            names.append(open(path).read().strip())
        except OSError:
            pass
    return sorted(n for n in names if n.startswith("vorn-embed-"))


def test_each_embedder_has_four_named_workers_joined_on_del(model):
    before = embed_workers()
    a, b = model.embedder(), model.embedder()
    assert embed_workers() == sorted(before + [f"vorn-embed-{i}" for i in range(4)] * 2)
    a.encode("the cat")
    del a
    assert embed_workers() == sorted(before + [f"vorn-embed-{i}" for i in range(4)])
    del b
    assert embed_workers() == before


def test_forked_child_encodes_and_deallocates(model):
    e = model.embedder("mean")
    want = bits(e.encode("the cat sat"))
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            got = bits(e.encode("the cat sat"))
            workers = len(embed_workers())
            del globals()["Embedder"]  # nothing else holds the class here
            ok = np.array_equal(got, want) and workers == 4
            del e
            code = 0 if ok and not embed_workers() else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert np.array_equal(bits(e.encode("the cat sat")), want)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("name", ["model.safetensors", "config.json"])
def test_fifo_in_the_cache_is_refused_not_waited_on(hub_env, name):
    root = str(hub_env)
    m = tiny.Model(root, "fifo")
    path = os.path.join(root, "hub", "models--tiny--fifo", "snapshots", m.REVISION, name)
    os.remove(path)
    os.mkfifo(path)
    with pytest.raises(RuntimeError):
        m.embedder()


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Constructs an embedder in a child process whose address space is capped at
# what it holds after import plus argv[3] bytes (not under AddressSanitizer,
# whose shadow memory needs far more); prints the exception's class and text.
CONSTRUCT_CAPPED = r"""
import os, resource, sys
import vorn_mcp_native
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[3]), resource.RLIM_INFINITY))
try:
    vorn_mcp_native.embed.Embedder(sys.argv[1], sys.argv[2])
    print("constructed")
except BaseException as e:
    print(type(e).__name__)
    print(e)
"""


def construct_capped(model_id, revision, address_space):
    """(exception class name, message) of a construction under the cap."""
    host = os.path.join(os.path.dirname(__file__), "host")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([host, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", CONSTRUCT_CAPPED, model_id, revision, str(address_space)],
                         capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    kind, _, message = out.stdout.partition("\n")
    return kind, message.rstrip("\n")


def replace_bytes(old, new):
    def damage(path):
        data = open(path, "rb").read()
        assert old in data
        open(path, "wb").write(data.replace(old, new, 1))
    return damage


def sparse(path):
    with open(path, "wb") as f:
        f.truncate(64 << 30)


@pytest.mark.parametrize("name,damage,revision,fragment", [
    ("config.json", replace_bytes(b'"bert"', b'"b\xe9rt"'), None, "vmn-hub error: config.json parse failed: "),
    ("tokenizer.json", replace_bytes(b'"alpha"', b'"alph\xe9"'), None, "tokenizer error: "),
    ("model.safetensors", replace_bytes(b'"F32"', b'"F\xe932"'), None, "vmn-tensor error: "),
    ("config.json", sparse, None, "vmn-hub error: config.json read failed: "),
    ("tokenizer.json", sparse, None, "tokenizer error: "),
    ("refs/main", sparse, "main", "vmn-hub error: model.safetensors not in HF cache (offline mode)"),
])
def test_damaged_files_raise_runtime_error_promptly(hub_env, name, damage, revision, fragment):
    """A foreign byte quoted in a message keeps the RuntimeError; an
    oversize file is refused, not read into memory."""
    m = tiny.Model(str(hub_env), "damaged")
    repo = os.path.join(str(hub_env), "hub", "models--tiny--damaged")
    path = os.path.join(repo, name) if "/" in name else os.path.join(repo, "snapshots", m.REVISION, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    damage(path)
    kind, message = construct_capped(m.model_id, revision or m.REVISION, 1 << 30)
    assert kind == "RuntimeError", (kind, message)
    assert message.startswith(fragment), message
    if damage is not sparse:
        assert "\\xe9" in message, message


# 60 MB of JSON each: 30 million levels of arrays, or 30 million numbers in
# one array. Parsed whole, either takes well over the 256 MiB cap.
FILLERS = {"nested": lambda: "[" * 30_000_000 + "]" * 30_000_000,
           "wide": lambda: "[" + "0," * 30_000_000 + "0]"}


def json_member(path, value):
    """Adds `value` to a JSON file's top object as "pad"."""
    text = open(path).read().rstrip()
    assert text.endswith("}")
    open(path, "w").write(text[:-1] + ', "pad": ' + value + "}")


def weight_metadata(path, value):
    """Makes `value` the weight file's "__metadata__", the tensors kept."""
    data = open(path, "rb").read()
    n = int.from_bytes(data[:8], "little")
    header = json.loads(data[8:8 + n])
    header["__metadata__"] = "@"
    text = json.dumps(header).replace('"@"', value).encode()
    open(path, "wb").write(len(text).to_bytes(8, "little") + text + data[8 + n:])


# The "wide" files need more memory than the capped process may have; under
# AddressSanitizer the address-space cap is off, so only the nesting cases run.
JSON_BOUND_CASES = [
    ("config.json", "nested", "vmn-hub error: config.json parse failed: nested deeper than 256 levels"),
    ("tokenizer.json", "nested", "tokenizer error: invalid tokenizer definition: nested deeper than 256 levels"),
    ("model.safetensors", "nested",
     "vmn-tensor error: safetensors: header is not valid JSON: nested deeper than 256 levels"),
    ("config.json", "wide", "vmn-hub error: config.json parse failed: out of memory"),
    ("model.safetensors", "wide", "vmn-tensor error: safetensors: out of memory reading the header"),
]
if UNDER_ASAN:
    JSON_BOUND_CASES = [c for c in JSON_BOUND_CASES if c[1] != "wide"]


@pytest.mark.parametrize("name,filler,fragment", JSON_BOUND_CASES)
def test_json_past_its_bounds_is_runtime_error_promptly(hub_env, name, filler, fragment):
    """Nesting past the bound is refused before it is parsed; a file that
    needs more memory than the process may have fails as that file's error,
    not as a bare MemoryError."""
    m = tiny.Model(str(hub_env), "bounds")
    path = os.path.join(str(hub_env), "hub", "models--tiny--bounds", "snapshots", m.REVISION, name)
    (weight_metadata if name == "model.safetensors" else json_member)(path, FILLERS[filler]())
    start = time.monotonic()
    kind, message = construct_capped(m.model_id, m.REVISION, 256 << 20)
    assert (kind, message) == ("RuntimeError", fragment)
    assert time.monotonic() - start < 15
