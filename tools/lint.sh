#!/usr/bin/env bash
# Static checks, run by make lint (and make test): clang-tidy over the libraries and the plug-in
# with the checks of .clang-tidy (every finding an error), mypy (function bodies included) and
# ruff over the Python package with the settings of pyproject.toml, and Python byte compilation
# with warnings as errors.
# tools/lint.sh [build folder with compile_commands.json, default build]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
JOBS="${JOBS:-2}"
PYTHON="${PYTHON:-python3}"

if [ ! -f "$BUILD/compile_commands.json" ]; then
    echo "lint.sh: $BUILD/compile_commands.json is missing: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
    exit 1
fi
echo "== clang-tidy"
# (clang-tidy counts the warnings of system headers it does not show: those lines are dropped.)
{ "$PYTHON" - "$BUILD/compile_commands.json" "$ROOT" <<'PY' | xargs -0 -r -P"$JOBS" -n4 clang-tidy -p "$BUILD" --quiet
import json, sys
root = sys.argv[2]
for entry in json.load(open(sys.argv[1])):
    name = entry["file"]
    if name.startswith((root + "/platform/", root + "/plugins/")):
        sys.stdout.write(name + "\0")
PY
} 2>&1 | { grep -v '^[0-9]* warnings\? generated\.$' || true; }
echo "== mypy"
(cd "$ROOT" && "$PYTHON" -m mypy)
echo "== ruff"
(cd "$ROOT" && "$PYTHON" -m ruff check --quiet python/plexo)
echo "== byte compilation"
# compile() only: no byte code is written into the tree.
"$PYTHON" -W error - "$ROOT" <<'PY'
import pathlib, sys
root = pathlib.Path(sys.argv[1])
for folder in ("python", "bench", "tools", "tests", "examples"):
    for path in sorted((root / folder).rglob("*.py")):
        compile(path.read_bytes(), str(path), "exec")
PY
echo "lint: clean"
