#!/usr/bin/env bash
# Runs the pytest suite (the short fuzz run included) against a module built with
# AddressSanitizer and UndefinedBehaviorSanitizer (CPython 3.11). Arguments go to pytest.
source "$(dirname "$0")/common.sh"
cd "$ROOT"
bash "$ROOT/scripts/services.sh"
py="$(prepare_asan_venv)"
run_sanitized "$py" -m pytest -q -p no:cacheprovider tests --ignore=tests/test_stubs.py "$@"
