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
  chromium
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

# MQTT.js and playwright-core for the interop and browser tests, kept inside the repository's tests
# folder. Every dependency named in package.json is checked, so a package added later is installed
# on a machine that already has the earlier ones. playwright-core drives the chromium installed
# above and never downloads a browser of its own.
here="$(cd "$(dirname "$0")/.." && pwd)"
interop="$here/tests/interop"
if [ -f "$interop/package.json" ]; then
  need=0
  for dep in $(node -e 'for (const d of Object.keys(require(process.argv[1]).dependencies || {})) console.log(d)' "$interop/package.json"); do
    [ -f "$interop/node_modules/$dep/package.json" ] || need=1
  done
  if ((need)); then
    echo "setup: installing the interop tests' npm packages"
    (cd "$interop" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent >/dev/null)
  fi
fi
exit 0
