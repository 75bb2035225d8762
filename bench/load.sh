#!/usr/bin/env bash
# Load figures for the web service: requests per second on /health and /api/generate-with-proof
# with wrk, beside nginx serving the same health answer as a static file (the ceiling on this
# machine); the rate at which 900 KB request bodies are taken in; then bursts of 8 and of 40
# concurrent secret-based wallet derivations (bench/burst.py: mean and worst completion time, peak
# resident memory). Usage: bench/load.sh [path to orv42]   (default build/orv42)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${1:-build/orv42}")
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-64}

. bench/common.sh
bench_setup

ORV_PORT=$(free_port)
NGINX_PORT=$(free_port)
bench_start_orv42 "127.0.0.1:$ORV_PORT/health"
bench_proof_request
bench_start_nginx "listen 127.0.0.1:$NGINX_PORT;" "127.0.0.1:$NGINX_PORT/health"

# Three rounds, nginx and orv42 side by side in each, so that a slow moment of the machine hits
# both; the ratios reported are the medians of the rounds.
ROUNDS=${ROUNDS:-3}
for round in $(seq "$ROUNDS"); do
  n=$(rate "http://127.0.0.1:$NGINX_PORT/health")
  h=$(rate "http://127.0.0.1:$ORV_PORT/health")
  p=$(rate -s "$work/proof.lua" "http://127.0.0.1:$ORV_PORT/api/generate-with-proof?token=$TOKEN")
  echo "round $round: nginx static /health $n req/s, orv42 /health $h req/s, orv42 /api/generate-with-proof $p req/s"
  echo "$n $h $p" >>"$work/rounds"
done
bench_ratios "$work/rounds" "orv42 /health" "orv42 /api/generate-with-proof"

# Body ingest: 900 KB bodies posted to /health (the whole body is read before the answer).
printf 'wrk.method = "POST"\nwrk.body = string.rep("x", 900000)\n' >"$work/body.lua"
ingest_rps=$(wrk -t2 -c4 -d"$DURATION" -s "$work/body.lua" "http://127.0.0.1:$ORV_PORT/health" | awk '/Requests\/sec/ {print $2}')
echo "orv42 900 KB bodies:             $ingest_rps req/s = $(python3 -c "print(f'{$ingest_rps*900000/1e9:.2f}')") GB/s"

kill "$ORV_PID"; ORV_PID=""
# Bursts of memory-hard derivations, each against a fresh service (BURSTS=0 skips them).
if [ "${BURSTS:-1}" != 0 ]; then
  python3 bench/burst.py "$BIN" 8
  python3 bench/burst.py "$BIN" 40
fi
