#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent; quiet when everything is already present. Run as root on Debian 12.
set -euo pipefail

PKGS=(
  g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libcrypt-dev libsqlite3-dev libcurl4-openssl-dev libfmt-dev nlohmann-json3-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  libmariadb-dev mariadb-server python3-jwt
  mosquitto mosquitto-clients python3-paho-mqtt openssl
)
# Node.js may come from elsewhere on the machine (with its own npm); take Debian's only when absent.
command -v npm >/dev/null 2>&1 || PKGS+=(nodejs npm)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm packages of the interop tests (MQTT.js, the SMTP sink), kept inside the repository's
# tests folder; installed again whenever any dependency of package.json is missing.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tests/interop/package.json" ]; then
  need_npm=""
  for dep in $(node -e 'console.log(Object.keys(require(process.argv[1]).dependencies || {}).join(" "))' \
                 "$here/tests/interop/package.json"); do
    [ -f "$here/tests/interop/node_modules/$dep/package.json" ] || need_npm="$need_npm $dep"
  done
  if [ -n "$need_npm" ]; then
    echo "setup: installing npm packages:$need_npm"
    (cd "$here/tests/interop" && npm ci --no-audit --no-fund --silent >/dev/null)
  fi
fi
exit 0
