"""A short walk through the module: what it mounts and what each part does."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "host"))

import vorn_mcp_native as v  # noqa: E402

print("vorn_mcp_native submodules:", v.__all__)
for name in v.__all__:
    sub = getattr(v, name)
    print(f"  {sub.__name__}: {getattr(sub, '__all__', [])}")
