#!/usr/bin/env bash
# Builds the fuzzers (libFuzzer, clang): the packet reader runs for the given number of seconds,
# the country database reader for a third of it. Exits non-zero when the fuzzer finds a crash, a leak or a failed check.
#   scripts/fuzz.sh <seconds> [extra libFuzzer flags...]
set -euo pipefail

secs="${1:-30}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QYL_FUZZ_BUILD:-$root/build-fuzz}"

# libstdc++ 12 offers std::expected only when the compiler reports C++20 concepts in full
# (__cpp_concepts >= 202002L). Clang 16 implements what <expected> needs but still reports the
# older value, so the macro is raised for it; clang 14 cannot compile <expected> at all.
cxx=""
for v in 19 18 17 16; do
  if command -v "clang++-$v" >/dev/null 2>&1; then cxx="clang++-$v"; cc="clang-$v"; break; fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: needs clang 16 or newer (Debian packages clang-16 and libclang-rt-16-dev; see scripts/setup.sh)" >&2
  exit 2
fi
flags=""
if [ "$("$cxx" -std=c++2b -dM -E -x c++ /dev/null | awk '/__cpp_concepts/ {print $3}')" != "202002L" ]; then
  flags="-U__cpp_concepts -D__cpp_concepts=202002L"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DQYL_FUZZ=ON -DQYL_TESTS=OFF -DQYL_BENCH=OFF >/dev/null
ninja -C "$build" -j2 readpacket_fuzz geoipload_fuzz

# Seeds: one valid stream per level (first byte 0x00 = level 4, 0x01 = level 5), written by
# hand from the protocol's own layouts, so the fuzzer starts inside every packet decoder.
corpus="$build/corpus-readpacket"
mkdir -p "$corpus"
seed() { printf "$2" >"$corpus/seed-$1"; }
# level 4: CONNECT with will, user name and password; PUBLISH QoS 1; SUBSCRIBE; UNSUBSCRIBE;
# PUBACK..PUBCOMP; CONNACK; SUBACK; UNSUBACK; PINGREQ; PINGRESP; DISCONNECT
seed l4-connect '\x00\x10\x23\x00\x04MQTT\x04\xee\x00\x3c\x00\x01c\x00\x03w/t\x00\x03bye\x00\x04user\x00\x04pass'
seed l4-flow '\x00\x32\x0b\x00\x03a/b\x00\x01data\x82\x08\x00\x01\x00\x03a/+\x01\xa2\x07\x00\x02\x00\x03a/#\x40\x02\x00\x01\x50\x02\x00\x01\x62\x02\x00\x01\x70\x02\x00\x01\x20\x02\x01\x00\x90\x04\x00\x01\x01\x80\xb0\x02\x00\x02\xc0\x00\xd0\x00\xe0\x00'
# level 5: CONNECT with properties and will properties; PUBLISH QoS 2 with properties;
# SUBSCRIBE with options and an identifier; PUBACK with a reason; CONNACK, SUBACK, UNSUBACK,
# DISCONNECT and AUTH with properties
seed l5-connect '\x01\x10\x3c\x00\x04MQTT\x05\xee\x00\x3c\x08\x11\x00\x00\x0e\x10\x21\x00\x14\x00\x08client-1\x05\x18\x00\x00\x00\x0a\x00\x06will/t\x00\x03bye\x00\x04user\x00\x04pass'
seed l5-publish '\x01\x34\x1e\x00\x03a/b\x00\x0a\x11\x01\x01\x02\x00\x00\x00\x3c\x23\x00\x05\x26\x00\x01k\x00\x01vhello'
seed l5-flow '\x01\x82\x18\x00\x01\x02\x0b\x05\x00\x03a/+\x2d\x00\x0a$share/g/x\x12\x40\x03\x12\x34\x10\x62\x08\x00\x01\x00\x04\x1f\x00\x01r\x20\x0f\x01\x00\x0c\x12\x00\x06auto-1\x22\x00\x0a\x90\x05\x00\x01\x00\x01\x87\xb0\x05\x00\x01\x00\x00\x11\xa2\x06\x00\x01\x00\x00\x01x\xe0\x02\x04\x00\xf0\x0e\x18\x0c\x15\x00\x05SCRAM\x16\x00\x01\x00'

mkdir -p "$build/fuzz-artifacts"
"$build/fuzz/readpacket_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/" "$@" "$corpus"

# The country database reader, seeded with a file of one country, one IPv4 and one IPv6 range.
gcorpus="$build/corpus-geoipload"
mkdir -p "$gcorpus"
printf 'QYLGEO\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00DE\x01\x00\x00\x00\x00\x02\x00\xc0\xff\x02\x00\xc0\x00\x00\x01\x00\x00\x00\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x20\x00\x00' >"$gcorpus/seed-one"
"$build/fuzz/geoipload_fuzz" -max_total_time="$(( secs / 3 > 5 ? secs / 3 : 5 ))" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/" "$gcorpus"
