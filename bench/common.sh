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
