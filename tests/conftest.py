import os
import sys

HOST = os.path.join(os.path.dirname(__file__), "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)
