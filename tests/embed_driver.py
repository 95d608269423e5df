"""Runs the embedder's test driver (built beside the C++ tests) in a chosen
environment: resolution, configuration and tokenizer paths without Python
bindings in between."""
import json
import os
import resource
import subprocess
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def driver_path():
    if os.environ.get("VMN_EMBED_DRIVER"):
        return os.environ["VMN_EMBED_DRIVER"]
    cands = []
    if os.environ.get("VMN_MODULE_DIR"):
        cands.append(os.path.join(os.environ["VMN_MODULE_DIR"], "..", "vorn_mcp_embed_core"))
    cands.append(os.path.join(ROOT, os.environ.get("VMN_BUILD_DIR", "build/dev"), "vorn_mcp_embed_core"))
    for c in cands:
        p = os.path.abspath(os.path.join(c, "vmn_embed_driver"))
        if os.path.exists(p):
            _check_fresh(p)
            return p
    pytest.skip("vmn_embed_driver not built (VMN_BUILD_TESTS=OFF)")


def _check_fresh(driver):
    """A driver linked before the libraries built beside it would test an
    embedder (a tokenizer, say) that the module no longer has. Building the
    module builds the driver too; a tree built some other way fails here."""
    here = os.path.dirname(driver)
    for lib in (os.path.join(here, "libvmn_embed.a"), os.path.join(here, "..", "platform", "libvmn_platform.a")):
        if os.path.exists(lib) and os.path.getmtime(lib) > os.path.getmtime(driver):
            pytest.fail(f"{driver} is older than {os.path.normpath(lib)}: rebuild it "
                        "(the module's target vorn_mcp_native does)", pytrace=False)


# Variables that would steer the driver from the caller's shell.
_CLEARED = ("HF_HOME", "HF_ENDPOINT", "HF_TOKEN", "SSL_CERT_FILE", "HF_HUB_ETAG_TIMEOUT",
            "HF_HUB_DOWNLOAD_TIMEOUT", "VORN_MCP_EMBED_MODEL_ID", "VORN_MCP_EMBED_REVISION",
            "VORN_MCP_EMBED_OFFLINE", "VORN_MCP_EMBED_TEXT_PREFIX", "HOME",
            "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")


def env_with(**values):
    env = {k: v for k, v in os.environ.items() if k not in _CLEARED}
    env.update({k: v for k, v in values.items() if v is not None})
    return env


def construct(env, model_id=None, revision=None, timeout=60):
    """Returns a dict of the driver's "key: value" lines; "error" on failure."""
    args = [driver_path(), "construct", json.dumps(model_id), json.dumps(revision)]
    out = subprocess.run(args, env=env, capture_output=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    assert out.stderr == b"", out.stderr  # the client prints nothing
    result = {}
    for line in out.stdout.decode().splitlines():
        key, _, value = line.partition(": ")
        result[key] = value
    return result


def tokenize(path, texts, max_len=512, timeout=300, address_space=None):
    """`address_space`: bytes the driver may map (not under AddressSanitizer,
    whose shadow memory needs far more), so a runaway allocation fails fast."""
    inp = "".join(json.dumps(t) + "\n" for t in texts).encode()

    def cap():
        if address_space is not None and "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    out = subprocess.run([driver_path(), "tokenize", str(path), "-" if max_len is None else str(max_len)],
                         input=inp, capture_output=True, timeout=timeout, preexec_fn=cap)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().splitlines()
    return [json.loads(l) if not l.startswith("error: ") else l[len("error: "):] for l in lines]
