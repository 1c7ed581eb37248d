#!/usr/bin/env bash
# Type-checks the dashboard with svelte-check: its components and its JavaScript under checkJs
# (JSDoc types), tests included. Any error fails; warnings are printed only.
set -euo pipefail
cd "$(dirname "$0")/.."
# The generated route types and tsconfig come from the dashboard's build (scripts/ui-build);
# make them here only when no build has made them yet.
if [ ! -f .svelte-kit/tsconfig.json ]; then
  npx --no-install svelte-kit sync
fi
exec npx --no-install svelte-check --threshold error --tsconfig ./jsconfig.json "$@"
