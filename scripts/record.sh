#!/usr/bin/env bash
# Sets up what is missing, builds, and records what this machine plays: scripts/record.sh [path [seconds]]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default >/dev/null
exec build/default/quillmere "$@"
