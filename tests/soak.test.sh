#!/usr/bin/env bash
# The fault soak in short: a few seeded transfers of the mixed file set per
# fault level, between two ferry processes over the simulated cable. Outcomes
# are classified rather than demanded: a noisy run may abort, but no run may
# hang, every end must exit with its status and message, and no file may be
# reported as received that differs from the one sent. tools/soak.py runs the
# full grid.
# Usage: bash soak.test.sh BUILD_DIR SOURCE_DIR
set -u
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
exec python3 "$source_dir/tools/soak.py" --grid short --ferry "$build/ferry" --cable "$build/tools/cable"
