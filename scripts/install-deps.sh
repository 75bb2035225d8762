#!/usr/bin/env bash
# Installs the Debian packages needed to build orv42 and run all of its tests; with --fuzz also the
# fuzzing compiler (`make fuzz`: clang with libFuzzer and the sanitizer runtimes).
# Idempotent: packages already present are left alone, and apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libargon2-dev libutf8proc-dev libboost1.81-dev libboost-json1.81-dev libkainjow-mustache-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-pexpect python3-argon2 python3-mnemonic python3-cryptography
  # The example login server verifies the service's signed callbacks and signs its own requests.
  python3-nacl
  # The browser tests drive Debian's chromium; the emoji font lets the page's status marks render.
  chromium fonts-noto-color-emoji
  # The install test lints the manual page, checks the systemd unit with systemd-analyze and rotates the
  # audit log with the logrotate file.
  man-db groff-base mandoc systemd logrotate
  # The shared store of several replicas: the client library, and the server the replica tests start.
  libhiredis-dev redis-server
  # The failover test runs Sentinel in front of a primary and its replica.
  redis-sentinel
  # The README's shell examples run as written (tests/e2e/test_readme.py), with curl and jq.
  curl jq
  # The reverse proxy the README documents, which the tests put in front of the service and the replicas.
  nginx-light
  # The metrics: the registry and text format the program links, and the Prometheus server (with
  # promtool) the metrics test starts on its own port.
  prometheus-cpp-dev prometheus
  # The HTTPS browser test trusts its own test CA through an NSS database made with certutil.
  libnss3-tools
)

if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

# Node.js and npm install the page packages and the browser-test tools. Machines that already have them
# (for example from another source) keep theirs: Debian's npm would conflict with such a Node.js.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq

# The prometheus package would start (and enable) its system service on port 9090; the tests run their
# own server, so the package's service is neither started now (a policy-rc.d that refuses just it, when
# the machine has none) nor enabled for the next boot.
own_policy=""
if [[ " ${missing[*]} " == *" prometheus "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
  own_policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\ncase "$1" in prometheus|prometheus.service) exit 101 ;; esac\nexit 0\n' | $SUDO tee "$own_policy" >/dev/null
  $SUDO chmod 755 "$own_policy"
  trap '$SUDO rm -f "$own_policy"' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [[ " ${missing[*]} " == *" prometheus "* ]] && command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --quiet prometheus.service 2>/dev/null || true
fi
