#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   ./dev.sh run    set everything up, build, and start the application
#   ./dev.sh test   set everything up, build, and run the whole test suite
#   ./dev.sh build  set everything up and build
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc)
build() {
  ./scripts/setup.sh
  if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build build -j "$jobs"
}

case "${1:-}" in
  run)
    build
    exec ./build/bin/ravelthorn
    ;;
  test)
    build
    cd build
    exec ctest --output-on-failure -j "$jobs" --timeout 600
    ;;
  build)
    build
    ;;
  *)
    echo "usage: $0 run|test|build" >&2
    exit 2
    ;;
esac
