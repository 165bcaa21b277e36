#!/usr/bin/env bash
# Runs the pytest suite against a module built with AddressSanitizer and
# UndefinedBehaviorSanitizer (CPython 3.11). Sanitized frames are several times larger, so the
# deep-nesting tests get a larger stack.
source "$(dirname "$0")/common.sh"
cd "$ROOT"
bash "$ROOT/scripts/services.sh"
py="$(find_python 3.11)"
venv="$ROOT/.venv-asan"
[ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Ccmake.define.TAMARIND_SANITIZE=ON -Cbuild-dir=build/asan .
ulimit -s 65536
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests --ignore=tests/test_stubs.py "$@"
