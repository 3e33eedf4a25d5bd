#!/usr/bin/env bash
# TLS termination on 127.0.0.1 in front of a plain backend (bench/load.cpp `serve`): kavrik
# against stunnel4 and HAProxy where installed, all with the same ECDSA P-256 certificate made
# here and TLS 1.3 with the library's default suites and groups. Measures
#   - throughput, 1 and 8 parallel streams, client to backend (the relay decrypts) and backend
#     to client (the relay encrypts), with CPU seconds per GiB of the relay process;
#   - connections per second from CLIENTS parallel clients, each a new TCP connection with a
#     full handshake (no resumption) and one byte each way, with relay CPU per 1000;
#   - resident memory per idle TLS connection: N connections, one byte each way, then idle,
#     measured in a freshly started relay.
# Writes bench/results/tls.md.
#   bench/tls.sh                (uses build/release/kavrik, building it when missing)
#   KAVRIK_BIN=... MIB=1024 RUNS=3 SECS=5 CLIENTS=8 N=2000 bench/tls.sh
set -euo pipefail
cd "$(dirname "$0")/.."

MIB=${MIB:-1024}     # MiB carried by the single stream; each of 8 streams carries a quarter
RUNS=${RUNS:-3}
SECS=${SECS:-5}      # length of each handshake run
CLIENTS=${CLIENTS:-8}
N=${N:-2000}         # idle connections
OUT=bench/results/tls.md
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Every relay holds two descriptors per idle connection, the backend one.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((2 * N + 100)) ] || { echo "need $((2 * N + 100)) descriptors" >&2; exit 1; }

KAVRIK_BIN=${KAVRIK_BIN:-build/release/kavrik}
if [ ! -x "$KAVRIK_BIN" ]; then
  scripts/build.sh build/release >/dev/null
fi
mkdir -p bench/build bench/results
g++ -O2 -std=c++20 -pthread -o bench/build/load bench/load.cpp -lssl -lcrypto
LOAD=bench/build/load

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/both.pem"  # HAProxy wants both in one file

# The backend prints its port on its first line.
$LOAD serve >"$WORK/backend.port" &
PIDS+=($!)
while [ ! -s "$WORK/backend.port" ]; do sleep 0.01; done
BACKEND=$(head -1 "$WORK/backend.port")

cpu_ticks() {  # user + system time of a process and its reaped children, in clock ticks
  awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"
}
rss() {  # kB
  awk '/VmRSS/ {print $2}' "/proc/$1/status"
}
median() {
  sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}
per_unit() {  # TICKS UNITS SCALE: CPU seconds per UNITS/SCALE
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v u="$2" -v s="$3" \
    'BEGIN {printf "%.2f", t / hz / (u / s)}'
}

# Relay definitions: start_NAME PORT starts the relay in the background, sets RELAY_PID and
# RELAY_LABEL and returns once it accepts.
start_kavrik() {
  cat >"$WORK/kavrik.json" <<EOF
{"tunnels": [{"listen": {"address": "127.0.0.1", "port": $1,
                         "certs": [{"cert": "$WORK/cert.pem", "key": "$WORK/key.pem"}],
                         "custom": "minVersion:tls1.3"},
              "connect": {"address": "127.0.0.1", "port": $BACKEND}}]}
EOF
  "$KAVRIK_BIN" --foreground --mono --config "$WORK/kavrik.json" >/dev/null 2>"$WORK/kavrik.err" &
  RELAY_PID=$!
  PIDS+=("$RELAY_PID")
  until grep -q "Start successfully." "$WORK/kavrik.err"; do
    kill -0 "$RELAY_PID" || { cat "$WORK/kavrik.err" >&2; exit 1; }
    sleep 0.01
  done
  RELAY_LABEL="kavrik $("$KAVRIK_BIN" --version --mono 2>&1 | grep -o '[0-9][0-9.]*' | head -1)"
}

start_stunnel() {
  # debug 3: errors only, so that no line is written per connection.
  cat >"$WORK/stunnel.conf" <<EOF
foreground = yes
pid =
debug = 3
[tls]
accept = 127.0.0.1:$1
connect = 127.0.0.1:$BACKEND
cert = $WORK/cert.pem
key = $WORK/key.pem
sslVersionMin = TLSv1.3
EOF
  stunnel4 "$WORK/stunnel.conf" >/dev/null 2>"$WORK/stunnel.err" &
  RELAY_PID=$!
  PIDS+=("$RELAY_PID")
  $LOAD wait "$1"
  RELAY_LABEL="stunnel $(stunnel4 -version 2>&1 | awk '/^stunnel/ {print $2; exit}') (thread per connection)"
}

start_haproxy() {
  cat >"$WORK/haproxy.cfg" <<EOF
global
  maxconn $((2 * N + 100))
defaults
  mode tcp
  timeout connect 5s
  timeout client 600s
  timeout server 600s
listen tls
  bind 127.0.0.1:$1 ssl crt $WORK/both.pem ssl-min-ver TLSv1.3
  server backend 127.0.0.1:$BACKEND
EOF
  haproxy -db -f "$WORK/haproxy.cfg" >/dev/null 2>"$WORK/haproxy.err" &
  RELAY_PID=$!
  PIDS+=("$RELAY_PID")
  $LOAD wait "$1"
  RELAY_LABEL="haproxy $(haproxy -v | awk 'NR == 1 {print $3}') ($(nproc) threads)"
}

stop_relay() {
  kill "$RELAY_PID"
  wait "$RELAY_PID" 2>/dev/null || true
}

RELAYS=(kavrik)
command -v stunnel4 >/dev/null && RELAYS+=(stunnel)
command -v haproxy >/dev/null && RELAYS+=(haproxy)

THROUGHPUT=() HANDSHAKES=() MEMORY=()
for relay in "${RELAYS[@]}"; do
  port=$($LOAD port)
  "start_$relay" "$port"
  read -r version suite group <<<"$($LOAD tls-info "$port")"
  echo "== $RELAY_LABEL: $version $suite $group"
  line="| $RELAY_LABEL |"
  for mode in send recv; do
    for streams in 1 8; do
      per=$MIB
      [ "$streams" -eq 8 ] && per=$((MIB / 4))
      results=()
      t0=$(cpu_ticks "$RELAY_PID")
      for _ in $(seq "$RUNS"); do
        results+=("$($LOAD "tls-$mode" "$port" "$streams" "$per")")
      done
      t1=$(cpu_ticks "$RELAY_PID")
      line+=" $(printf '%s\n' "${results[@]}" | median) | $(per_unit $((t1 - t0)) $((per * streams * RUNS)) 1024) |"
    done
  done
  THROUGHPUT+=("$line")
  echo "$line"

  t0=$(cpu_ticks "$RELAY_PID")
  read -r rate count < <($LOAD tls-handshakes "$port" "$CLIENTS" "$SECS")
  t1=$(cpu_ticks "$RELAY_PID")
  HANDSHAKES+=("| $RELAY_LABEL | $version $suite $group | $rate | $(per_unit $((t1 - t0)) "$count" 1000) |")
  echo "${HANDSHAKES[-1]}"
  stop_relay

  # Memory in a relay that has carried nothing but one connection to warm it up.
  port=$($LOAD port)
  "start_$relay" "$port"
  $LOAD tls-info "$port" >/dev/null
  sleep 0.3
  before=$(rss "$RELAY_PID")
  $LOAD tls-hold "$port" "$N" >"$WORK/hold.out" &
  hold=$!
  PIDS+=("$hold")
  until grep -q ready "$WORK/hold.out"; do
    kill -0 "$hold" || { echo "tls-hold failed against $RELAY_LABEL" >&2; exit 1; }
    sleep 0.05
  done
  sleep 0.3
  after=$(rss "$RELAY_PID")
  kill "$hold"
  wait "$hold" 2>/dev/null || true
  MEMORY+=("| $RELAY_LABEL | $N | $before | $after | $(((after - before) * 1024 / N)) |")
  echo "${MEMORY[-1]}"
  stop_relay
done

{
  echo "# TLS termination"
  echo
  echo "$(date -u +%Y-%m-%d), $(uname -sr), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(openssl version | cut -d' ' -f1-2)."
  echo "Each relay terminates TLS on 127.0.0.1 in front of a plain backend on 127.0.0.1, with the same"
  echo "ECDSA P-256 self-signed certificate; the client (bench/load.cpp) offers TLS 1.3 only with the"
  echo "library's default suites and groups and never resumes. Relays run with their default thread"
  echo "counts. CPU: user + system seconds of the relay process."
  echo
  echo "## Throughput"
  echo
  echo "Median of $RUNS runs. 1 stream carries $MIB MiB; each of 8 streams carries $((MIB / 4)) MiB."
  echo "Upload: client to backend, the relay decrypts. Download: backend to client, the relay encrypts."
  echo
  echo "| Relay | Upload 1 stream MiB/s | CPU s/GiB | Upload 8 streams MiB/s | CPU s/GiB | Download 1 stream MiB/s | CPU s/GiB | Download 8 streams MiB/s | CPU s/GiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${THROUGHPUT[@]}"
  echo
  echo "## Full handshakes"
  echo
  echo "$CLIENTS clients for $SECS s, each looping: new TCP connection, full handshake, one byte each"
  echo "way through the relay to the backend, close_notify, close."
  echo
  echo "| Relay | Negotiated | Connections/s | Relay CPU s per 1000 |"
  echo "|---|---|---:|---:|"
  printf '%s\n' "${HANDSHAKES[@]}"
  echo
  echo "## Memory per idle TLS connection"
  echo
  echo "A freshly started relay, warmed by one connection; then $N TLS connections, one byte each way,"
  echo "left idle. VmRSS of the relay process before and after."
  echo
  echo "| Relay | Idle connections | RSS before kB | RSS after kB | Bytes per connection |"
  echo "|---|---:|---:|---:|---:|"
  printf '%s\n' "${MEMORY[@]}"
} >"$OUT"
cat "$OUT"
