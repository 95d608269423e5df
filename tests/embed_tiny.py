"""A tiny random BERT laid out in a temporary model-hub cache, and a float64
NumPy transcription of the encoder to hold the embedder's vectors against."""

import json
import os

import numpy as np

H = 384
WORDS = ["alpha", "beta", "gamma", "delta", "the", "a", "cat", "dog", "sat", "on", "mat", "run",
         "##s", "##ing", "big", "small", "red", "blue", "one", "two", "three", "four", "five",
         "six", "seven", "eight", "nine", "ten", ".", ",", "!", "?", "x", "y", "z"]
SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
VOCAB = SPECIAL + WORDS  # 40 entries: ids 0..39


def geometry(layers=2, heads=12, vocab=40, max_position=32, intermediate=64, eps=1e-12):
    return dict(vocab_size=vocab, hidden_size=H, num_hidden_layers=layers, num_attention_heads=heads,
                intermediate_size=intermediate, max_position_embeddings=max_position, type_vocab_size=2,
                layer_norm_eps=eps)


def bf16(x):
    bits = np.asarray(x, np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return bits.astype(np.uint16)


def write_safetensors(path, tensors):
    """tensors: name -> (dtype, ndarray); F16/BF16 stored rounded, I64 as is."""
    header, blobs, off = {"__metadata__": {"format": "pt"}}, [], 0
    for name, (dtype, arr) in tensors.items():
        if dtype == "F32":
            raw = np.asarray(arr, "<f4").tobytes()
        elif dtype == "F16":
            raw = np.asarray(arr, "<f2").tobytes()
        elif dtype == "BF16":
            raw = bf16(arr).astype("<u2").tobytes()
        else:
            raw = np.asarray(arr, "<i8").tobytes()
        header[name] = {"dtype": dtype, "shape": list(np.shape(arr)), "data_offsets": [off, off + len(raw)]}
        blobs.append(raw)
        off += len(raw)
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text + b"".join(blobs))


def stored(dtype, arr):
    """The float32 values the loader will hold for `arr` stored as `dtype`."""
    arr = np.asarray(arr, np.float32)
    if dtype == "F16":
        return arr.astype(np.float16).astype(np.float32)
    if dtype == "BF16":
        return (bf16(arr).astype(np.uint32) << 16).view(np.float32).reshape(arr.shape)
    return arr


def random_weights(g, seed=0):
    rng = np.random.default_rng(seed)
    I, V, P = g["intermediate_size"], g["vocab_size"], g["max_position_embeddings"]
    t = {}

    def add(name, shape, scale, shift=0.0, dtype="F32"):
        t[name] = (dtype, (rng.standard_normal(shape) * scale + shift).astype(np.float32))

    add("embeddings.word_embeddings.weight", (V, H), 0.5, dtype="F16")
    add("embeddings.position_embeddings.weight", (P, H), 0.5)
    add("embeddings.token_type_embeddings.weight", (2, H), 0.5, dtype="BF16")
    add("embeddings.LayerNorm.weight", (H,), 0.1, 1.0)
    add("embeddings.LayerNorm.bias", (H,), 0.1)
    for i in range(g["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        for part in ("query", "key", "value"):
            add(p + f"attention.self.{part}.weight", (H, H), 0.08, dtype="F16" if i == 1 else "F32")
            add(p + f"attention.self.{part}.bias", (H,), 0.05)
        add(p + "attention.output.dense.weight", (H, H), 0.05)
        add(p + "attention.output.dense.bias", (H,), 0.05)
        add(p + "attention.output.LayerNorm.weight", (H,), 0.1, 1.0)
        add(p + "attention.output.LayerNorm.bias", (H,), 0.1)
        add(p + "intermediate.dense.weight", (I, H), 0.08, dtype="BF16")
        add(p + "intermediate.dense.bias", (I,), 0.05)
        add(p + "output.dense.weight", (H, I), 0.1)
        add(p + "output.dense.bias", (H,), 0.05)
        add(p + "output.LayerNorm.weight", (H,), 0.1, 1.0)
        add(p + "output.LayerNorm.bias", (H,), 0.1)
    add("pooler.dense.weight", (H, H), 0.05)
    add("pooler.dense.bias", (H,), 0.05)
    t["embeddings.position_ids"] = ("I64", np.arange(P, dtype=np.int64)[None, :])
    return t


def tokenizer_json(vocab=VOCAB, padding=None, special=True):
    """A BERT WordPiece definition built and saved by `tokenizers`."""
    from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, processors

    tok = Tokenizer(models.WordPiece({w: i for i, w in enumerate(vocab)}, unk_token="[UNK]",
                                     max_input_chars_per_word=100))
    tok.normalizer = normalizers.BertNormalizer(lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    if special:
        tok.post_processor = processors.TemplateProcessing(
            single="[CLS] $A [SEP]", special_tokens=[("[CLS]", 2), ("[SEP]", 3)])
    if padding:
        tok.enable_padding(pad_id=0, pad_token="[PAD]", **padding)
    return tok.to_str()


class Model:
    """One model folder in a temporary model-hub cache, with its reference."""

    REVISION = "0123456789abcdef0123456789abcdef01234567"

    def __init__(self, root, name, g=None, weights=None, tokenizer=None, config=None):
        self.model_id = "tiny/" + name
        self.g = g or geometry()
        self.weights = weights if weights is not None else random_weights(self.g)
        snap = os.path.join(root, "hub", "models--tiny--" + name, "snapshots", self.REVISION)
        os.makedirs(snap, exist_ok=True)
        write_safetensors(os.path.join(snap, "model.safetensors"), self.weights)
        self.tokenizer_text = tokenizer or tokenizer_json()
        with open(os.path.join(snap, "tokenizer.json"), "w") as f:
            f.write(self.tokenizer_text)
        with open(os.path.join(snap, "config.json"), "w") as f:
            json.dump(config or dict(model_type="bert", **self.g), f)

    def embedder(self, pool=None):
        import vorn_mcp_native
        return vorn_mcp_native.embed.Embedder(self.model_id, self.REVISION, pool)

    def ids(self, text):
        from tokenizers import Tokenizer
        tok = Tokenizer.from_str(self.tokenizer_text)
        tok.enable_truncation(self.g["max_position_embeddings"])
        enc = tok.encode(text)
        return enc.ids, enc.attention_mask

    def reference(self, text, pool="cls"):
        ids, mask = self.ids(text)
        return reference(self.weights, self.g, ids, mask, pool)


def _ln(x, w, b, eps):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def reference(weights, g, ids, mask, pool="cls"):
    from math import erf
    W = {k: stored(d, a).astype(np.float64) for k, (d, a) in weights.items() if d != "I64"}
    eps, n = g["layer_norm_eps"], len(ids)
    heads = g["num_attention_heads"]
    dh = H // heads
    m = np.array([1.0 if v == 1 else 0.0 for v in mask])
    bias = np.where(m == 1.0, 0.0, -3.40282347e38)
    h = (W["embeddings.word_embeddings.weight"][ids] + W["embeddings.position_embeddings.weight"][:n]
         + W["embeddings.token_type_embeddings.weight"][0])
    h = _ln(h, W["embeddings.LayerNorm.weight"], W["embeddings.LayerNorm.bias"], eps)
    verf = np.vectorize(erf)
    for i in range(g["num_hidden_layers"]):
        p = f"encoder.layer.{i}."

        def dense(x, name):
            return x @ W[p + name + ".weight"].T + W[p + name + ".bias"]

        q, k, v = (dense(h, f"attention.self.{s}").reshape(n, heads, dh).transpose(1, 0, 2)
                   for s in ("query", "key", "value"))
        s = q @ k.transpose(0, 2, 1) / np.sqrt(dh) + bias
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        ctx = (s @ v).transpose(1, 0, 2).reshape(n, H)
        a = _ln(dense(ctx, "attention.output.dense") + h, W[p + "attention.output.LayerNorm.weight"],
                W[p + "attention.output.LayerNorm.bias"], eps)
        x = dense(a, "intermediate.dense")
        x = x * 0.5 * (1.0 + verf(x / np.sqrt(2.0)))
        h = _ln(dense(x, "output.dense") + a, W[p + "output.LayerNorm.weight"],
                W[p + "output.LayerNorm.bias"], eps)
    if pool == "cls":
        out = h[0]
    else:
        out = (h * m[:, None]).sum(0) / max(m.sum(), 1.0)
    return out / np.linalg.norm(out)
