"""The reference service's own tests: its API, logins, leases, runs and SSH
tunnel, through a client of its own (tests/e2e/reference_client.py), without
the programs. The service is started by the end-to-end tests' fixtures."""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from tests.e2e.conftest import service, start_service  # noqa: E402,F401
