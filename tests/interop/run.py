#!/usr/bin/env python3
"""The interop suite: real clients through the engine's local ports to real
line servers and origins. `run.py --list` names the cases; `run.py CASE
--program engine=PATH ...` runs one (in a network namespace of its own: CTest
starts each case under `unshare -n`)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

for module in sorted(os.listdir(os.path.dirname(os.path.abspath(__file__)))):
    if module.startswith("cases_") and module.endswith(".py"):
        __import__(module[:-3])

if __name__ == "__main__":
    sys.exit(harness.main())
