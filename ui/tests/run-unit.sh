#!/usr/bin/env bash
# Runs the dashboard's Vitest suites (ui/tests/unit) once.
set -euo pipefail
cd "$(dirname "$0")/.."
exec npx --no-install vitest run --reporter=default "$@"
