"""The model-hub client against loopback HTTPS servers (a test CA from
trustme, HF_ENDPOINT and SSL_CERT_FILE pointing at them): the cache layout it
writes, and what a failure leaves behind (nothing of the failed file, no
staging files, never the token)."""
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from embed_driver import construct, driver_path, env_with

trustme = pytest.importorskip("trustme")

COMMIT = "89abcdef0123456789abcdef0123456789abcdef"
TOKEN = "hf_MARKER_d0e1f2_not_for_logs"
CONFIG = json.dumps({"model_type": "bert", "vocab_size": 5, "hidden_size": 384, "num_hidden_layers": 1,
                     "num_attention_heads": 6, "intermediate_size": 16, "max_position_embeddings": 32,
                     "type_vocab_size": 2}).encode()
TOKENIZER = json.dumps({
    "version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
    "normalizer": {"type": "BertNormalizer", "lowercase": True}, "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 100, "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "a": 4}},
}).encode()
WEIGHTS = bytes(range(256)) * 40
BIG = bytes(range(256)) * 768  # 192 KiB of weights for a slow but timely download


def git_blob_sha1(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


FILES = {
    "config.json": (CONFIG, '"%s"' % git_blob_sha1(CONFIG)),
    "tokenizer.json": (TOKENIZER, 'W/"%s"' % git_blob_sha1(TOKENIZER)),
    # A stored large file: its digest comes as X-Linked-Etag on the redirect.
    "model.safetensors": (WEIGHTS, '"%s"' % hashlib.sha256(WEIGHTS).hexdigest()),
}


@pytest.fixture(scope="module")
def ca():
    return trustme.CA()


@pytest.fixture(scope="module")
def ca_file(ca, tmp_path_factory):
    path = tmp_path_factory.mktemp("ca") / "ca.pem"
    ca.cert_pem.write_to_path(str(path))
    return str(path)


class Hub:
    """One HTTPS server; `behave(file)` may change what a request gets."""

    def __init__(self, ca, host="127.0.0.1", names=("127.0.0.1", "127.0.0.2")):
        self.requests = []  # (path, authorization header)
        self.overrides = {}
        self.redirect_to = None
        self.commit = COMMIT
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def send(self, code, headers, body=b"", length=None):
                self.send_response(code)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body) if length is None else length))
                self.end_headers()
                self.wfile.write(body)

            def endless(self, code, headers, pause=0.0):
                """A body without a length that goes on until the client
                leaves (or 20 s have passed)."""
                self.send_response(code)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                chunk, end = b"x" * (64 << 10), time.monotonic() + 20
                try:
                    while time.monotonic() < end:
                        self.wfile.write(chunk)
                        time.sleep(pause)
                except OSError:
                    pass

            def paced(self, headers, data, piece, pause):
                """`data` in pieces of `piece` bytes, `pause` seconds apart."""
                self.send_response(200)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.close_connection = True
                try:
                    for k in range(0, len(data), piece):
                        self.wfile.write(data[k:k + piece])
                        time.sleep(pause)
                except OSError:
                    pass

            def do_GET(self):
                hub.requests.append((self.path, self.headers.get("Authorization")))
                if self.path.startswith("/cdn/"):
                    name = self.path.rsplit("/", 1)[1]
                    if "/endless/" in self.path:
                        return self.endless(200, {"ETag": '"cdn-etag"'})
                    if name not in FILES:
                        return self.send(404, {}, b"gone")
                    data, _ = FILES[name]
                    return self.send(200, {"ETag": '"cdn-etag"'}, data)
                parts = self.path.split("/")
                if len(parts) != 6 or parts[3] != "resolve" or parts[5] not in FILES:
                    return self.send(404, {}, b"not found")
                name = parts[5]
                data, etag = FILES[name]
                rule = hub.overrides.get(name)
                if rule == "404":
                    return self.send(404, {"X-Repo-Commit": hub.commit}, b"no")
                if rule == "truncate":
                    self.send_response(200)
                    self.send_header("X-Repo-Commit", hub.commit)
                    self.send_header("ETag", etag)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data[: len(data) // 2])
                    self.close_connection = True
                    return
                if rule == "stall":
                    self.send_response(200)
                    self.send_header("X-Repo-Commit", hub.commit)
                    self.send_header("ETag", etag)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data[:10])
                    self.wfile.flush()
                    time.sleep(4)
                    self.close_connection = True
                    return
                if rule == "drip":
                    # A byte every quarter second, never silent for as long
                    # as the stall timeout, for 12 s at most.
                    self.send_response(200)
                    self.send_header("X-Repo-Commit", hub.commit)
                    self.send_header("ETag", etag)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    try:
                        for k in range(48):
                            self.wfile.write(data[k:k + 1])
                            self.wfile.flush()
                            time.sleep(0.25)
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                commit = {"X-Repo-Commit": hub.commit}
                if rule == "endless_error":
                    return self.endless(404, commit)
                if rule in ("endless_redirect", "endless_redirect_to_404"):
                    to = name if rule == "endless_redirect" else "absent"
                    return self.endless(302, dict(commit, **{"X-Linked-Etag": etag, "Location": f"/cdn/{to}"}))
                if rule == "steady_drip":
                    # 2.5 KiB/s, well clear of the stall checks, for 4 s.
                    return self.paced(dict(commit, ETag=etag, **{"Content-Length": str(len(data))}), data, 256, 0.1)
                if rule == "slow_big":
                    # 192 KiB at 64 KiB/s: 3 s, in time for a file of its size.
                    return self.paced(dict(commit, ETag='"%s"' % hashlib.sha256(BIG).hexdigest(),
                                           **{"Content-Length": str(len(BIG))}), BIG, 16 << 10, 0.25)
                if rule == "unsized_announced":
                    return self.send(302, dict(commit, **{"X-Linked-Etag": etag, "X-Linked-Size": str(len(data)),
                                                          "Location": f"/cdn/endless/{name}"}))
                if rule == "unsized_endless":
                    return self.endless(200, dict(commit, ETag=etag), pause=0.05)
                if rule == "unsized":
                    self.send_response(200)
                    for k, v in dict(commit, ETag=etag, Connection="close").items():
                        self.send_header(k, v)
                    self.end_headers()
                    self.wfile.write(data)
                    self.close_connection = True
                    return
                if rule == "badsha":
                    etag = '"%s"' % hashlib.sha256(b"other").hexdigest()
                if rule == "nocommit":
                    return self.send(200, {"X-Repo-Commit": "../../x", "ETag": etag}, data)
                if name == "model.safetensors" or hub.redirect_to:
                    target = hub.redirect_to or ""
                    return self.send(302, {"X-Repo-Commit": hub.commit, "X-Linked-Etag": etag,
                                           "Location": f"{target}/cdn/{name}"})
                return self.send(200, {"X-Repo-Commit": hub.commit, "ETag": etag}, data)

        cert = ca.issue_cert(*names)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert.configure_cert(ctx)
        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://{host}:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        if self.thread is not None:
            self.server.shutdown()
            self.server.server_close()
            self.thread = None


@pytest.fixture
def hub(ca):
    h = Hub(ca)
    yield h
    h.stop()


@pytest.fixture
def home(tmp_path):
    return tmp_path / "hf"


def env(home, hub_url, ca_file, **extra):
    values = dict(HF_HOME=str(home), HF_ENDPOINT=hub_url, SSL_CERT_FILE=ca_file, HF_TOKEN=TOKEN,
                  HF_HUB_ETAG_TIMEOUT="5", HF_HUB_DOWNLOAD_TIMEOUT="5")
    values.update(extra)
    return env_with(**{k: v for k, v in values.items() if v is not None})


def repo(home):
    return home / "hub" / "models--org--m"


def tree(home):
    root = repo(home)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")) if root.exists() else []


def assert_clean_failure(home, out, kept=()):
    """Nothing of the failed file: no staging file, only `kept` under
    snapshots/, refs only when something was kept, and no token anywhere."""
    assert "error" in out, out
    assert TOKEN not in out["error"]
    names = tree(home)
    assert not [n for n in names if n.endswith(".incomplete")], names
    snaps = sorted(n.rsplit("/", 1)[1] for n in names if n.startswith("snapshots/") and n.count("/") == 2)
    assert snaps == sorted(kept), names
    assert ("refs/main" in names) == bool(kept), names


def test_download_lays_out_the_cache_then_serves_it_without_network(home, hub, ca_file):
    out = construct(env(home, hub.url, ca_file), "org/m")
    assert out.get("ok") == "", out
    snap = repo(home) / "snapshots" / COMMIT
    for name, (data, etag) in FILES.items():
        link = snap / name
        digest = etag.replace("W/", "").strip('"')
        assert os.readlink(link) == f"../../blobs/{digest}"
        assert link.read_bytes() == data
    assert (repo(home) / "refs" / "main").read_text() == COMMIT
    assert not [n for n in tree(home) if n.endswith(".incomplete")]
    # The token went to the endpoint's own origin with every request.
    assert all(auth == f"Bearer {TOKEN}" for _, auth in hub.requests), hub.requests
    assert "/org/m/resolve/main/config.json" in [p for p, _ in hub.requests]
    hub.stop()
    for offline in (None, "1"):
        again = construct(env(home, hub.url, ca_file, VORN_MCP_EMBED_OFFLINE=offline), "org/m")
        assert again.get("ok") == "", again
        assert again["config"] == str(snap / "config.json")


def test_revision_and_id_are_percent_encoded(home, hub, ca_file):
    out = construct(env(home, hub.url, ca_file), "org/m", "refs/pr/1")
    assert out.get("ok") == "", out
    assert "/org/m/resolve/refs%2Fpr%2F1/config.json" in [p for p, _ in hub.requests]
    assert (repo(home) / "refs" / "refs" / "pr" / "1").read_text() == COMMIT


@pytest.mark.parametrize("file,rule,kept,fragment", [
    ("model.safetensors", "404", (), "HTTP status 404"),
    ("config.json", "404", ("model.safetensors", "tokenizer.json"), "HTTP status 404"),
    ("tokenizer.json", "truncate", ("model.safetensors",), "failed"),
    ("config.json", "badsha", ("model.safetensors", "tokenizer.json"), "does not match its ETag"),
    ("model.safetensors", "nocommit", (), "no commit id"),
])
def test_failed_download_leaves_nothing_of_itself(home, hub, ca_file, file, rule, kept, fragment):
    hub.overrides[file] = rule
    out = construct(env(home, hub.url, ca_file), "org/m")
    assert fragment in out.get("error", ""), out
    assert_clean_failure(home, out, kept)


def test_stall_times_out(home, hub, ca_file):
    hub.overrides["model.safetensors"] = "stall"
    hub.redirect_to = None
    start = time.monotonic()
    out = construct(env(home, hub.url, ca_file, HF_HUB_DOWNLOAD_TIMEOUT="1"), "org/m")
    assert time.monotonic() - start < 4
    assert_clean_failure(home, out)


@pytest.mark.parametrize("case,fragment", [("drip", "too slow"), ("fifo_ca", "SSL_CERT_FILE is not a regular file")])
def test_drip_and_fifo_ca_fail_promptly(home, hub, ca_file, tmp_path, case, fragment):
    """A server that keeps sending a byte now and then, and a CA file that is
    a FIFO, end construction within the download timeout, and what they
    leave behind serves no later construction."""
    cert = ca_file
    if case == "drip":
        hub.overrides["model.safetensors"] = "drip"
    else:
        cert = str(tmp_path / "ca.fifo")
        os.mkfifo(cert)
    start = time.monotonic()
    out = construct(env(home, hub.url, cert, HF_HUB_DOWNLOAD_TIMEOUT="2"), "org/m", timeout=30)
    assert time.monotonic() - start < 8
    assert fragment in out.get("error", ""), out
    assert_clean_failure(home, out)
    again = construct(env(home, hub.url, ca_file, VORN_MCP_EMBED_OFFLINE="1"), "org/m")
    assert again.get("error", "").endswith("model.safetensors not in HF cache (offline mode)"), again


@pytest.mark.parametrize("case", ["wrong_name", "no_ca", "missing_ca_file", "http_endpoint"])
def test_verification_cannot_be_bypassed(home, ca, ca_file, case):
    h = Hub(ca, names=("not-this-host.example",) if case == "wrong_name" else ("127.0.0.1",))
    try:
        url = h.url.replace("https://", "http://") if case == "http_endpoint" else h.url
        cert = {"no_ca": None, "missing_ca_file": str(home / "absent.pem")}.get(case, ca_file)
        out = construct(env(home, url, cert), "org/m")
        assert_clean_failure(home, out)
        if case == "http_endpoint":
            assert h.requests == []
    finally:
        h.stop()


def test_redirect_to_http_is_refused(home, hub, ca_file):
    hub.redirect_to = hub.url.replace("https://", "http://")
    out = construct(env(home, hub.url, ca_file), "org/m")
    assert "non-HTTPS" in out.get("error", ""), out
    assert_clean_failure(home, out)


def test_token_not_sent_to_another_origin(home, ca, ca_file):
    first = Hub(ca)
    try:
        other = Hub(ca, host="127.0.0.2")
    except OSError:
        first.stop()
        pytest.skip("127.0.0.2 not available")
    try:
        first.redirect_to = other.url
        out = construct(env(home, first.url, ca_file), "org/m")
        assert out.get("ok") == "", out
        assert first.requests and all(a == f"Bearer {TOKEN}" for _, a in first.requests)
        assert other.requests and all(a is None for _, a in other.requests), other.requests
    finally:
        first.stop()
        other.stop()


def test_token_from_hf_home_file(home, hub, ca_file):
    home.mkdir(parents=True)
    (home / "token").write_text("hf_from_file\n")
    out = construct(env(home, hub.url, ca_file, HF_TOKEN=None), "org/m")
    assert out.get("ok") == "", out
    assert {a for _, a in hub.requests} == {"Bearer hf_from_file"}


def test_concurrent_constructions_both_succeed(home, hub, ca_file):
    e = env(home, hub.url, ca_file)
    with ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(lambda _: construct(e, "org/m"), range(4)))
    assert all(o.get("ok") == "" for o in outs), outs
    assert not [n for n in tree(home) if n.endswith(".incomplete") or "/." in n]


@pytest.mark.parametrize("file,rule,outcome", [
    # Bodies of no use are read to 64 KiB at most: a redirect's is cut and
    # the redirect followed, an error's is cut and the error reported.
    ("model.safetensors", "endless_redirect", "ok"),
    ("model.safetensors", "endless_redirect_to_404", "HTTP status 404"),
    ("model.safetensors", "endless_error", "HTTP status 404"),
    # Above the stall checks' 1 KiB/s but too slow for the file's size.
    ("model.safetensors", "steady_drip", "model.safetensors not complete within 3 s"),
    # Slower than the timeouts allow for a small file, in time for its size.
    ("model.safetensors", "slow_big", "ok"),
    # A body without a length: taken to the size the hub announced, ...
    ("model.safetensors", "unsized_announced", "exceeds 10240 bytes, the size the hub announced"),
    # ... else within the timeouts, ...
    ("model.safetensors", "unsized_endless", "model.safetensors not complete within 2 s"),
    # ... which a small file without a length keeps.
    ("config.json", "unsized", "ok"),
])
def test_each_file_is_bounded_in_time_and_size(home, hub, ca_file, file, rule, outcome):
    hub.overrides[file] = rule
    start = time.monotonic()
    out = construct(env(home, hub.url, ca_file, HF_HUB_ETAG_TIMEOUT="1", HF_HUB_DOWNLOAD_TIMEOUT="1"), "org/m",
                    timeout=40)
    assert time.monotonic() - start < 8
    if outcome == "ok":
        assert out.get("ok") == "", out
        assert not [n for n in tree(home) if n.endswith(".incomplete")]
    else:
        assert outcome in out.get("error", ""), out
        assert_clean_failure(home, out)
