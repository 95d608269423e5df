import os
import sys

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
