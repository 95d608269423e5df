import os
import sys

import pytest

HOST = os.path.join(os.path.dirname(__file__), "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)

# VMN_MODULE_DIR points at a build tree's module (a sanitizer build, say). The
# editable install's import redirector would otherwise win over sys.path, so
# it is taken out for this run.
_module_dir = os.environ.get("VMN_MODULE_DIR")
if _module_dir:
    sys.path.insert(0, os.path.abspath(_module_dir))
    _editable = [f for f in sys.meta_path if "editable" in type(f).__module__.lower()
                 or "skbc" in type(f).__module__.lower()]
    sys.meta_path[:] = [f for f in sys.meta_path if f not in _editable]
    # Child processes (crash and kill tests) start with the redirector again;
    # naming its build tree here makes it stand aside for them too.
    os.environ["SKBUILD_EDITABLE_SKIP"] = os.pathsep.join(
        [p for p in (getattr(f, "path", None) for f in _editable) if p]
        + [p for p in os.environ.get("SKBUILD_EDITABLE_SKIP", "").split(os.pathsep) if p])
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [os.path.abspath(_module_dir)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])


@pytest.fixture
def path(tmp_path):
    """The store file of one engine test; a sidecar goes beside it."""
    return str(tmp_path / "records.db")


@pytest.fixture
def conn(path):
    """A read-write connection on `path`, closed after the test. A test file
    that wants rows in it overrides the fixture with one that takes this one."""
    from vorn_mcp_native.engine import Connection
    c = Connection.open(path)
    yield c
    c.close()


@pytest.fixture
def writer(path):
    """The one read-write connection of a test that also opens readers on
    `path`; test files override it to fill the store, as with `conn`."""
    from vorn_mcp_native.engine import Connection
    c = Connection.open(path)
    yield c
    c.close()


def pytest_configure(config):
    # Hang guards carry @pytest.mark.timeout, and pyproject.toml gives every
    # test a default; without pytest-timeout none of them would hold.
    if not config.pluginmanager.hasplugin("timeout"):
        raise pytest.UsageError("pytest-timeout is not installed, so no test would be stopped if it hung: "
                                "tools/deps.sh installs it")
    config.addinivalue_line("markers", "test_hooks: drives DORRA_CRASH_POINT or DORRA_FAIL_POINT, which only "
                                       "a build with VMN_TEST_HOOKS honours")


def _test_hooks_built():
    """Whether the loaded module honours DORRA_FAIL_POINT: with the hooks, a
    failure injected into the log's header write fails the switch to it."""
    import tempfile
    from vorn_mcp_native.store import Store
    with tempfile.TemporaryDirectory() as d:
        os.environ["DORRA_FAIL_POINT"] = "wal.write_header"
        try:
            Store.open(os.path.join(d, "probe.db")).enable_wal_mode()
            return False
        except OSError:
            return True
        finally:
            del os.environ["DORRA_FAIL_POINT"]


def pytest_collection_modifyitems(config, items):
    marked = [item for item in items if item.get_closest_marker("test_hooks")]
    if marked and not _test_hooks_built():
        skip = pytest.mark.skip(reason="the module was built without VMN_TEST_HOOKS (-DVMN_TEST_HOOKS=ON)")
        for item in marked:
            item.add_marker(skip)


# Under CI (tools/test.sh sets CI) a skipped test fails the run: a module-level
# importorskip would otherwise turn a whole file off, unseen, when an install
# breaks. A test that may skip there is listed here, by node id, with the
# reason it may.
CI_MAY_SKIP = {
    "tests/test_embed_hub.py::test_token_not_sent_to_another_origin":
        "needs a second loopback address (127.0.0.2), which a network namespace may lack",
}


def _in_ci():
    return os.environ.get("CI", "").lower() not in ("", "0", "false", "no")


def _fail_the_skip(report):
    if not (_in_ci() and report.skipped) or hasattr(report, "wasxfail") or report.nodeid in CI_MAY_SKIP:
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    report.outcome = "failed"
    report.longrepr = (f"skipped under CI: {reason}\n(a test that may skip in CI is listed in CI_MAY_SKIP "
                       "in tests/conftest.py with its reason)")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _fail_the_skip(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _fail_the_skip(outcome.get_result())
