#!/usr/bin/env bash
# playwright-core drives Debian's chromium for the approval-page test; it
# downloads no browser of its own.
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules/playwright-core ] || npm install --no-audit --no-fund --loglevel=error
