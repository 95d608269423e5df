"""Importing the module: submodules, engine classes, host exceptions, binding-layer errors."""
import os
import subprocess
import sys
import textwrap

import pytest

import vorn_mcp_native as v
from vorn_mcp_native import engine
from vorn_mcp.errors import OperationalError

HOST = os.path.join(os.path.dirname(__file__), "host")
SUBMODULES = ["embed", "graph", "vec", "hd", "store", "engine"]
ENGINE_CLASSES = ["Connection", "Cursor", "Row", "RawConn", "IndexSnapshot"]


def run_python(code, *, with_host=True, flags=()):
    env = dict(os.environ)
    # Keep the caller's path (it may point at a sanitizer build of the module).
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != HOST]
    env["PYTHONPATH"] = os.pathsep.join(([HOST] if with_host else []) + paths)
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, cwd="/")


def test_submodules_are_mounted_in_order():
    assert v.__all__ == SUBMODULES
    assert v.__doc__ == ""
    for name in SUBMODULES:
        sub = getattr(v, name)
        assert sys.modules["vorn_mcp_native." + name] is sub
        assert sub.__name__ == "vorn_mcp_native." + name
        assert sub.__doc__ is None


def test_reimport_returns_the_same_module():
    r = run_python("""
        import sys, importlib
        import vorn_mcp_native as a
        del sys.modules['vorn_mcp_native']
        import vorn_mcp_native as b
        assert a is b
        assert b.engine is a.engine
        print('ok')
    """)
    assert r.stdout.strip() == "ok", r.stderr


def test_engine_contents():
    assert engine.__all__ == ENGINE_CLASSES + ["SnapshotFenceError"]
    for name in ENGINE_CLASSES:
        cls = getattr(engine, name)
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls()
        with pytest.raises(TypeError):
            type("X", (cls,), {})
        assert cls.__text_signature__ is None
    assert repr(engine.IndexSnapshot) == "<class 'IndexSnapshot'>"
    assert engine.IndexSnapshot.__name__ == "IndexSnapshot"
    assert repr(engine.Connection) == "<class 'vorn_mcp_native.engine.Connection'>"


@pytest.mark.parametrize("cls,method,sig", [
    ("Connection", "execute", "($self, sql, params=None)"),
    ("Connection", "open", "(path, embed_dim=0)"),
    ("Connection", "open_read_only", "(path, embed_dim=0)"),
    ("Connection", "raw_conn", "($self, read_only=False)"),
    ("Connection", "__exit__", "($self, exc_type, _exc_val, _exc_tb)"),
    ("Cursor", "fetchmany", "($self, size)"),
    ("Row", "keys", "($self)"),
    ("RawConn", "refresh", "($self)"),
])
def test_text_signatures(cls, method, sig):
    assert getattr(getattr(engine, cls), method).__text_signature__ == sig


def test_snapshot_fence_error():
    err = engine.SnapshotFenceError
    assert issubclass(err, OperationalError)
    assert err.__module__ == "vorn_mcp_native.engine"
    assert err.__name__ == "SnapshotFenceError"
    assert err.__doc__.startswith(
        "A read-only snapshot fence tripped under a concurrent checkpoint; retry the read.")


@pytest.mark.parametrize("call,message", [
    (lambda: engine.Connection.open(), "Connection.open() missing 1 required positional argument: 'path'"),
    (lambda: engine.Connection.open("a", 1, 2),
     "Connection.open() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: engine.Connection.open("a", bogus=1), "Connection.open() got an unexpected keyword argument 'bogus'"),
    (lambda: engine.Connection.open("a", path="b"), "Connection.open() got multiple values for argument 'path'"),
    (lambda: engine.Connection.open(5), "argument 'path': 'int' object cannot be converted to 'str'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_wrong_self_is_a_type_error():
    with pytest.raises(TypeError):
        engine.Connection.execute(5, "select 1")


def test_integer_out_of_range_is_overflow_without_prefix():
    with pytest.raises(OverflowError) as e:
        engine.Connection.open("x", 2**70)
    assert not str(e.value).startswith("argument")


def test_import_without_host_package_panics():
    r = run_python("""
        try:
            import vorn_mcp_native
        except Exception as e:
            print('caught by Exception', type(e))
        except BaseException as e:
            print('panic', type(e).__name__, str(e))
    """, with_host=False)
    assert r.stdout.startswith(
        "panic PanicException failed to import exception vorn_mcp.errors.OperationalError: "), r.stdout + r.stderr


def test_import_under_warnings_as_errors():
    r = run_python("import vorn_mcp_native; print('ok')", flags=("-W", "error"))
    assert r.stdout.strip() == "ok", r.stderr


def test_sub_interpreter_is_refused():
    inner = ("import sys\n"
             f"sys.path.insert(0, {HOST!r})\n"
             "try:\n"
             "    import vorn_mcp_native\n"
             "    print('imported')\n"
             "except ImportError as e:\n"
             "    print('ImportError', e)\n")
    r = run_python(f"import vorn_mcp_native, _testcapi\n_testcapi.run_in_subinterp({inner!r})")
    assert "ImportError" in r.stdout, r.stdout + r.stderr
