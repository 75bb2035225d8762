# Set-up shared by the load scripts (sourced): installs what they need from Debian's archive when it
# is missing (wrk, nginx-light, curl, and the commands named as arguments), and makes the scratch
# directory $work, removed at exit together with the orv42 ($ORV_PID) and nginx processes started in it.
bench_setup() {
  local need=() tool
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
  for tool in curl "$@"; do
    command -v "$tool" >/dev/null || need+=("$tool")
  done
  if [ ${#need[@]} -gt 0 ]; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
  fi
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  work=$(mktemp -d)
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [ -n "${ORV_PID:-}" ] && kill "$ORV_PID" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts "$BIN --web internal --listen 127.0.0.1:$ORV_PORT" and the given options in $work, waits until it
# answers $1 (the /health URL, asked with curl and the options after --), sets ORV_PID and TOKEN, then
# lets the Argon2id arenas be faulted in (they are just after start) so the service is measured as it runs.
# It runs in $ORV_DIR when set (to run two at once), else in $work.
# Usage: bench_start_orv42 URL [orv42 options...] [-- curl options...]
bench_start_orv42() {
  local url=$1; shift
  local args=() curl_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift && curl_args=("$@")
  local dir=${ORV_DIR:-$work}
  mkdir -p "$dir"
  (cd "$dir" && exec "$BIN" --web internal --listen "127.0.0.1:$ORV_PORT" "${args[@]}" >orv.out 2>orv.err) &
  ORV_PID=$!
  for _ in $(seq 100); do
    grep -q 'Access token' "$dir/orv.err" 2>/dev/null && curl -sf "${curl_args[@]}" "$url" >/dev/null && break
    sleep 0.1
  done
  TOKEN=$(grep -o 'Access token: [0-9a-f]*' "$dir/orv.err" | awk '{print $3}')
  sleep 2
}

# Starts nginx with two workers serving the same health answer as a static file; $1 is the server
# block's listen and TLS lines. Waits until $2 (its /health URL, asked with curl and the options after)
# answers.
bench_start_nginx() {
  local listen=$1 url=$2; shift 2
  mkdir -p "$work/www" "$work/nginx-tmp"
  printf '{"status":"ok","version":"2.0.0"}\n' >"$work/www/health"
  cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp; proxy_temp_path $work/nginx-tmp; fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp; scgi_temp_path $work/nginx-tmp;
  server { $listen root $work/www; default_type application/json; }
}
CONF
  "$NGINX" -c "$work/nginx.conf" -p "$work"
  for _ in $(seq 100); do curl -sf "$@" "$url" >/dev/null && break; sleep 0.1; done
}

# Requests a second wrk reaches with the arguments given ($CONNECTIONS connections for $DURATION), and
# $work/proof.lua: the proof route's request (a 27-word wallet).
rate() { wrk -t2 -c"$CONNECTIONS" -d"$DURATION" "$@" | awk '/Requests\/sec/ {print $2}'; }
bench_proof_request() {
  cat >"$work/proof.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"proof":"fe897b9fe06bf66ca0aa35077cde91372a8aacd1d6dd617578f1902a606e703a","mode":0,"wordCount":27}'
wrk.headers["Content-Type"] = "application/json"
LUA
}

# Prints for each column after the first of the rounds file $1 (a line a round: nginx's rate, then the
# others') the median of its ratio to nginx's, named by $2, $3 and so on.
bench_ratios() {
  python3 - "$@" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
for column, name in enumerate(sys.argv[2:], start=1):
    print(f"{name + ':':32}{statistics.median(r[column] / r[0] for r in rows):.3f} of nginx (median of {len(rows)} rounds)")
PY
}
