#!/bin/sh
# Measures the DTMF detector beside spandsp's receiver and rewrites
# docs/dtmf-detector.md. Usage: scripts/dtmf_figures.sh [build directory]
# (default: build). Needs spandsp, libsoxr and espeak-ng (scripts/setup).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target dtmf_figures -j4
mkdir -p "$build/dtmf-speech"
"$build/bin/dtmf_figures" "$build/dtmf-speech" >"$root/docs/dtmf-detector.md.new"
mv "$root/docs/dtmf-detector.md.new" "$root/docs/dtmf-detector.md"
echo "wrote docs/dtmf-detector.md"
