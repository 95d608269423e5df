"""Model resolution and the configuration checks, run through the embedder's
test driver with a temporary HF_HOME and an endpoint nobody listens on, so a
stray request fails loudly instead of reaching a network."""
import json
import os
import socket

import pytest

from embed_driver import construct, env_with

DEFAULT_ID = "BAAI/bge-small-en-v1.5"
DEFAULT_REV = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
FILES = ("model.safetensors", "tokenizer.json", "config.json")
PINNED = {"model_type": "bert", "vocab_size": 30522, "hidden_size": 384, "num_hidden_layers": 12,
          "num_attention_heads": 12, "intermediate_size": 1536, "max_position_embeddings": 512,
          "type_vocab_size": 2, "layer_norm_eps": 1e-12}
TOKENIZER = {
    "version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
    "normalizer": {"type": "BertNormalizer", "lowercase": True}, "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 100,
              "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "a": 4}},
}


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def home(tmp_path):
    return tmp_path / "hf"


def repo(home, model_id):
    return home / "hub" / ("models--" + model_id.replace("/", "--"))


def lay(folder, files=FILES, config=PINNED):
    folder.mkdir(parents=True, exist_ok=True)
    for f in files:
        if f == "config.json":
            (folder / f).write_text(json.dumps(config) if isinstance(config, dict) else config)
        elif f == "tokenizer.json":
            (folder / f).write_text(json.dumps(TOKENIZER))
        else:
            (folder / f).write_bytes(b"weights")


def env(home, **extra):
    return env_with(HF_HOME=str(home), HF_ENDPOINT=f"https://127.0.0.1:{closed_port()}", **extra)


# (model_id argument, revision argument, environment) -> (model id, revision)
CHOICES = [
    (None, None, {}, DEFAULT_ID, DEFAULT_REV),
    (None, "ignored", {}, DEFAULT_ID, DEFAULT_REV),
    (None, None, {"VORN_MCP_EMBED_MODEL_ID": " \t "}, DEFAULT_ID, DEFAULT_REV),
    (None, None, {"VORN_MCP_EMBED_MODEL_ID": " org/m ", "VORN_MCP_EMBED_REVISION": "v1"}, " org/m ", "v1"),
    (None, None, {"VORN_MCP_EMBED_MODEL_ID": "org/m", "VORN_MCP_EMBED_REVISION": "  "}, "org/m", "main"),
    (None, None, {"VORN_MCP_EMBED_MODEL_ID": "org/m"}, "org/m", "main"),
    (None, None, {"VORN_MCP_EMBED_REVISION": "v1"}, DEFAULT_ID, DEFAULT_REV),
    ("org/m", None, {"VORN_MCP_EMBED_MODEL_ID": "x/y"}, "org/m", "main"),
    (DEFAULT_ID, None, {}, DEFAULT_ID, "main"),
    ("", "", {}, "", ""),
]


@pytest.mark.parametrize("model_id,revision,extra,want_id,want_rev", CHOICES)
def test_model_and_revision_choice(home, model_id, revision, extra, want_id, want_rev):
    out = construct(env(home, VORN_MCP_EMBED_OFFLINE="1", **extra), model_id, revision)
    assert json.loads(out["model"]) == want_id
    assert json.loads(out["revision"]) == want_rev


def test_default_model_found_directly_without_network(home):
    lay(repo(home, DEFAULT_ID) / "snapshots" / DEFAULT_REV)
    out = construct(env(home))
    assert "error" not in out, out
    assert out["config"] == str(repo(home, DEFAULT_ID) / "snapshots" / DEFAULT_REV / "config.json")
    assert out["ok"] == "" or "ok" in out


@pytest.mark.parametrize("offline", [None, "0", "1"])
def test_branch_served_through_refs(home, offline):
    # A cache the client filled: snapshots by commit, refs/main naming it.
    r = repo(home, "org/m")
    lay(r / "snapshots" / COMMIT)
    (r / "refs").mkdir()
    (r / "refs" / "main").write_text(COMMIT)
    out = construct(env(home, VORN_MCP_EMBED_OFFLINE=offline), "org/m")
    assert "error" not in out, out
    assert out["weights"] == str(r / "snapshots" / COMMIT / "model.safetensors")


def test_inner_slash_revision_through_refs(home):
    r = repo(home, "org/m")
    lay(r / "snapshots" / COMMIT)
    (r / "refs" / "pr").mkdir(parents=True)
    (r / "refs" / "pr" / "1").write_text(COMMIT)
    out = construct(env(home, VORN_MCP_EMBED_OFFLINE="1"), "org/m", "pr/1")
    assert "error" not in out, out


OFFLINE_VALUES = [("FALSE", False), ("False", False), ("fAlSe", False), ("0", False), ("", False),
                  ("00", True), ("no", True), (" 0", True), ("false ", True), ("1", True), ("off", True)]


@pytest.mark.parametrize("value,offline", OFFLINE_VALUES)
def test_offline_switch(home, value, offline):
    out = construct(env(home, VORN_MCP_EMBED_OFFLINE=value), "org/m", COMMIT)
    if offline:
        assert out["error"] == "vmn-hub error: model.safetensors not in HF cache (offline mode)"
    else:
        assert out["error"].startswith("vmn-hub error: request for https://127.0.0.1:")


@pytest.mark.parametrize("missing,named", [
    (("config.json",), "config.json"),
    (("tokenizer.json", "config.json"), "tokenizer.json"),
    (FILES, "model.safetensors"),
])
def test_offline_names_first_missing_file(home, missing, named):
    lay(repo(home, "org/m") / "snapshots" / COMMIT, files=[f for f in FILES if f not in missing])
    out = construct(env(home, VORN_MCP_EMBED_OFFLINE="1"), "org/m", COMMIT)
    assert out["error"] == f"vmn-hub error: {named} not in HF cache (offline mode)"


def _decoy_commit(home):
    """Files a traversal would reach: HF_HOME/decoy/<files>, and a refs-like
    file hub/decoy naming a snapshot that exists."""
    lay(home / "decoy")
    (home / "hub").mkdir(parents=True, exist_ok=True)
    (home / "hub" / "decoyref").write_text(COMMIT)
    lay(repo(home, "org/m") / "snapshots" / COMMIT / "inner")


@pytest.mark.parametrize("revision,refs_text", [
    ("../../decoyref", None),            # refs path climbs out of refs/
    ("/abs", None),
    ("a\\b", None),
    ("main", "../../../decoy"),          # refs content climbs out of snapshots/
    ("main", COMMIT + "\n"),             # not exactly a commit id
    ("main", COMMIT.upper()[:39]),
])
def test_traversal_never_reads_decoys(home, revision, refs_text):
    _decoy_commit(home)
    if refs_text is not None:
        (repo(home, "org/m") / "refs").mkdir(parents=True, exist_ok=True)
        (repo(home, "org/m") / "refs" / "main").write_text(refs_text)
    out = construct(env(home, VORN_MCP_EMBED_OFFLINE="1"), "org/m", revision)
    assert out["error"] == "vmn-hub error: model.safetensors not in HF cache (offline mode)"
    online = construct(env(home), "org/m", revision)
    assert "error" in online and "decoy" not in online.get("weights", "")


@pytest.mark.parametrize("model_id,revision,message", [
    (DEFAULT_ID + "\0x", "main", "model id holds a NUL character"),
    ("org/m", DEFAULT_REV + "\0/x", "revision holds a NUL character"),
])
def test_nul_refused_before_any_file(home, model_id, revision, message):
    # Cut at the NUL, the path would name the default model's folder.
    lay(repo(home, DEFAULT_ID) / "snapshots" / DEFAULT_REV)
    lay(repo(home, "org/m") / "snapshots" / DEFAULT_REV)
    out = construct(env(home, VORN_MCP_EMBED_OFFLINE="1"), model_id, revision)
    assert out["error"] == "vmn-hub error: " + message


@pytest.mark.parametrize("model_id", ["", "org//m", "org/../m", "./m", "org/"])
def test_client_refuses_bad_id_segments_before_requesting(home, model_id):
    out = construct(env(home), model_id, "main")
    assert out["error"].startswith("vmn-hub error: invalid model id ")


def test_online_revision_traversal_is_a_client_error(home):
    out = construct(env(home), "org/m", "../../../../etc/x")
    assert out["error"] == 'vmn-hub error: invalid revision "../../../../etc/x"'


# ---- configuration ----------------------------------------------------------

def cfg(**changes):
    c = dict(PINNED)
    for k, v in changes.items():
        if v is DROP:
            c.pop(k, None)
        else:
            c[k] = v
    return c


DROP = object()
EM = "\u2014"
M = "org/m"
CONFIGS = [
    (cfg(), None),
    (cfg(model_type="BERT"), f'{M}: model_type "BERT" is not "bert" {EM} this embedder implements the plain BERT forward pass only'),
    (cfg(model_type=DROP), f'{M}: model_type "" is not "bert" {EM} this embedder implements the plain BERT forward pass only'),
    (cfg(model_type=7), f'{M}: model_type "" is not "bert" {EM} this embedder implements the plain BERT forward pass only'),
    (cfg(model_type='a"b\\c\n'), f'{M}: model_type "a\\"b\\\\c\\n" is not "bert" {EM} this embedder implements the plain BERT forward pass only'),
    ("[1, 2]", f'{M}: model_type "" is not "bert" {EM} this embedder implements the plain BERT forward pass only'),
    (cfg(hidden_size=384.0), f"{M}: config.json missing hidden_size"),
    (cfg(vocab_size=-1), f"{M}: config.json missing vocab_size"),
    (cfg(vocab_size=DROP, hidden_size=DROP), f"{M}: config.json missing vocab_size"),
    (cfg(type_vocab_size="2"), f"{M}: config.json missing type_vocab_size"),
    ('{"model_type": "bert", "vocab_size": 18446744073709551616}', f"{M}: config.json missing vocab_size"),
    (cfg(max_position_embeddings=DROP), f"{M}: config.json missing max_position_embeddings"),
    (cfg(layer_norm_eps="1e-12"), None),
    (cfg(layer_norm_eps=DROP), None),
    (cfg(vocab_size=18446744073709551615), None),
    (cfg(hidden_size=768), f"{M}: hidden_size 768 != 384 {EM} the locked SimHash projection maps exactly 384-d embeddings"),
    (cfg(num_attention_heads=0), f"{M}: hidden_size 384 not divisible by attention heads 0"),
    (cfg(num_attention_heads=5), f"{M}: hidden_size 384 not divisible by attention heads 5"),
    (cfg(intermediate_size=3072), None),  # other models keep their own geometry
    ("{", "config.json parse failed: "),
]


@pytest.mark.parametrize("config,message", CONFIGS)
def test_configuration(home, config, message):
    lay(repo(home, M) / "snapshots" / COMMIT, config=config if isinstance(config, str) else config)
    out = construct(env(home), M, COMMIT)
    if message is None:
        assert "error" not in out, out
    elif message.endswith(": "):
        assert out["error"].startswith("vmn-hub error: " + message), out
    else:
        assert out["error"] == "vmn-hub error: " + message


def geometry(**over):
    g = dict(vocab_size=30522, hidden_size=384, num_hidden_layers=12, num_attention_heads=12,
             intermediate_size=1536, max_position=512, type_vocab_size=2, layer_norm_eps="1e-12")
    g.update(over)
    return "Geometry { " + ", ".join(f"{k}: {v}" for k, v in g.items()) + " }"


DRIFT = f"vmn-hub error: {DEFAULT_ID}: config.json geometry drifted from the pinned" + " " * 18 + "architecture: "


@pytest.mark.parametrize("model_id,revision,config,message", [
    (None, None, cfg(), None),
    (None, None, cfg(layer_norm_eps="x"), None),
    (None, None, cfg(intermediate_size=3072), DRIFT + geometry(intermediate_size=3072)),
    (DEFAULT_ID, COMMIT, cfg(num_hidden_layers=6), DRIFT + geometry(num_hidden_layers=6)),
    (None, None, cfg(layer_norm_eps=1e-5), DRIFT + geometry(layer_norm_eps="1e-5")),
    (None, None, cfg(layer_norm_eps=1), DRIFT + geometry(layer_norm_eps="1.0")),
    (None, None, cfg(layer_norm_eps=0.001), DRIFT + geometry(layer_norm_eps="0.001")),
    (None, None, cfg(layer_norm_eps=1.5e-12), DRIFT + geometry(layer_norm_eps="1.5e-12")),
    ("baai/bge-small-en-v1.5", COMMIT, cfg(intermediate_size=3072), None),
])
def test_default_model_pinned_geometry(home, model_id, revision, config, message):
    mid = model_id or DEFAULT_ID
    lay(repo(home, mid) / "snapshots" / (revision or DEFAULT_REV), config=config)
    out = construct(env(home), model_id, revision)
    if message is None:
        assert "error" not in out, out
    else:
        assert out["error"] == message


def test_config_read_failure_names_the_os_error(home):
    folder = repo(home, M) / "snapshots" / COMMIT
    lay(folder, files=("model.safetensors", "tokenizer.json"))
    (folder / "config.json").mkdir()  # exists, so lookup succeeds, but cannot be read as a file
    out = construct(env(home), M, COMMIT)
    assert out["error"].startswith("vmn-hub error: config.json read failed: ")


@pytest.mark.parametrize("value", [" lead and trail ", "", "x\ty"])
def test_text_prefix_kept_verbatim(home, value):
    lay(repo(home, M) / "snapshots" / COMMIT)
    out = construct(env(home, VORN_MCP_EMBED_TEXT_PREFIX=value), M, COMMIT)
    assert json.loads(out["prefix"]) == value


def test_tokenizer_failure_is_a_tokenizer_error(home):
    folder = repo(home, M) / "snapshots" / COMMIT
    lay(folder)
    (folder / "tokenizer.json").write_text(json.dumps({**TOKENIZER, "model": {"type": "BPE"}}))
    out = construct(env(home), M, COMMIT)
    assert out["error"] == "tokenizer error: unsupported model BPE"
