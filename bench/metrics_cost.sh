#!/usr/bin/env bash
# What counting for the metrics costs on the request path: the proof route's rate as a share of nginx's
# (two workers, a static file), with counting and without, side by side in each round so that a slow
# moment of the machine hits all three; ROUNDS rounds (default 8). The binary without counting comes from a build with the CMake
# option ORV42_METRICS_COUNTING=OFF (made in build-nocount, in the build type of the first binary's
# build directory, when the second argument is not given).
# Usage: bench/metrics_cost.sh [orv42 with counting] [orv42 without]   (default build/orv42)
set -euo pipefail
cd "$(dirname "$0")/.."
WITH=$(realpath "${1:-build/orv42}")
if [ -n "${2:-}" ]; then
  WITHOUT=$(realpath "$2")
else
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$(dirname "$WITH")/CMakeCache.txt" 2>/dev/null || true)
  cmake -S . -B build-nocount -G Ninja -DCMAKE_BUILD_TYPE="${type:-Release}" -DORV42_METRICS_COUNTING=OFF \
    -DORV42_BUILD_BENCH=OFF >/dev/null
  cmake --build build-nocount --target orv42 >/dev/null
  WITHOUT=$(realpath build-nocount/orv42)
fi
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-64}
ROUNDS=${ROUNDS:-8}

. bench/common.sh
bench_setup

NGINX_PORT=$(free_port)
bench_start_nginx "listen 127.0.0.1:$NGINX_PORT;" "127.0.0.1:$NGINX_PORT/health"
bench_proof_request
# Both services at once, each in a directory of its own.
BIN=$WITH; ORV_DIR=$work/with; ORV_PORT=$(free_port); WITH_PORT=$ORV_PORT
bench_start_orv42 "127.0.0.1:$ORV_PORT/health"
WITH_PID=$ORV_PID; WITH_TOKEN=$TOKEN
BIN=$WITHOUT; ORV_DIR=$work/without; ORV_PORT=$(free_port); WITHOUT_PORT=$ORV_PORT
bench_start_orv42 "127.0.0.1:$ORV_PORT/health"
WITHOUT_PID=$ORV_PID; WITHOUT_TOKEN=$TOKEN
ORV_PID=""
bench_cleanup_both() { kill $WITH_PID $WITHOUT_PID 2>/dev/null || true; bench_cleanup; }
trap bench_cleanup_both EXIT

proof() { rate -s "$work/proof.lua" "http://127.0.0.1:$1/api/generate-with-proof?token=$2"; }
for round in $(seq "$ROUNDS"); do
  n=$(rate "http://127.0.0.1:$NGINX_PORT/health")
  # Which goes first changes from round to round: the second of two runs in a row fares a little better.
  if [ $((round % 2)) = 1 ]; then
    w=$(proof "$WITH_PORT" "$WITH_TOKEN"); o=$(proof "$WITHOUT_PORT" "$WITHOUT_TOKEN")
  else
    o=$(proof "$WITHOUT_PORT" "$WITHOUT_TOKEN"); w=$(proof "$WITH_PORT" "$WITH_TOKEN")
  fi
  echo "round $round: nginx $n req/s, proof route with counting $w req/s, without $o req/s"
  echo "$n $w $o" >>"$work/rounds"
done
bench_ratios "$work/rounds" "proof route with counting" "proof route without counting" | tee "$work/ratios"
awk '{ratio[NR] = $(NF-6)} END {printf "counting changes the ratio by %+.1f %%\n", 100 * (ratio[1] - ratio[2]) / ratio[2]}' \
  "$work/ratios"
