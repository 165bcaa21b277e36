#!/usr/bin/env bash
# The main job: builds the module and runs the example.
source "$(dirname "$0")/common.sh"
python="$(prepare_venv 3.11)"
exec "$python" "$ROOT/examples/bookclub.py" "$@"
