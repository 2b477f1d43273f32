"""Runs the Python package's tests; exit status 77 (skipped) when pytest is missing outside
CI, where a missing pytest is a failure."""

import os
import sys

try:
    import pytest
except ImportError:
    print("python3-pytest is not installed (scripts/install-deps installs it)")
    sys.exit(1 if os.environ.get("CI") else 77)

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "-o", "faulthandler_timeout=120",
                      sys.argv[1]]))
