#!/usr/bin/env bash
# TLS figures for the web service terminating HTTPS itself (--tls-cert/--tls-key), beside nginx
# terminating TLS with the same certificate for a static copy of the health answer (the ceiling on this
# machine): requests per second with keep-alive on /health and /api/generate-with-proof, then the
# handshake rate, every request on a new connection ("Connection: close", a full handshake each).
# Both use a P-256 certificate of a throw-away CA (tests/e2e/tls_pki.py).
# Usage: bench/tls.sh [path to orv42]   (default build/orv42; DURATION, CONNECTIONS, ROUNDS as in load.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${1:-build/orv42}")
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-64}
ROUNDS=${ROUNDS:-3}

. bench/common.sh
bench_setup openssl

python3 tests/e2e/tls_pki.py "$work/pki" localhost 127.0.0.1 >/dev/null
CERT=$work/pki/server.pem
KEY=$work/pki/server.key
CA=$work/pki/root.pem

ORV_PORT=$(free_port)
NGINX_PORT=$(free_port)
bench_start_orv42 "https://127.0.0.1:$ORV_PORT/health" --tls-cert "$CERT" --tls-key "$KEY" -- --cacert "$CA"
bench_proof_request
bench_start_nginx "listen 127.0.0.1:$NGINX_PORT ssl; ssl_certificate $CERT; ssl_certificate_key $KEY; ssl_protocols TLSv1.2 TLSv1.3;" \
  "https://127.0.0.1:$NGINX_PORT/health" --cacert "$CA"


# nginx and orv42 side by side in each round, so that a slow moment of the machine hits both; the
# ratios reported are the medians of the rounds.
for round in $(seq "$ROUNDS"); do
  n=$(rate "https://127.0.0.1:$NGINX_PORT/health")
  h=$(rate "https://127.0.0.1:$ORV_PORT/health")
  p=$(rate -s "$work/proof.lua" "https://127.0.0.1:$ORV_PORT/api/generate-with-proof?token=$TOKEN")
  nc=$(rate -H "Connection: close" "https://127.0.0.1:$NGINX_PORT/health")
  hc=$(rate -H "Connection: close" "https://127.0.0.1:$ORV_PORT/health")
  echo "round $round: keep-alive: nginx static /health $n req/s, orv42 /health $h req/s," \
       "orv42 /api/generate-with-proof $p req/s; a handshake per request: nginx $nc/s, orv42 $hc/s"
  echo "$n $h $p $nc $hc" >>"$work/rounds"
done
python3 - "$work/rounds" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
def median(f):
    return statistics.median(f(r) for r in rows)
print(f"orv42 /health over TLS:                  {median(lambda r: r[1] / r[0]):.2f} of nginx (median of {len(rows)} rounds)")
print(f"orv42 /api/generate-with-proof over TLS: {median(lambda r: r[2] / r[0]):.2f} of nginx")
print(f"orv42 handshakes (new connection each):  {median(lambda r: r[4]):.0f}/s, {median(lambda r: r[4] / r[3]):.2f} of nginx")
PY
