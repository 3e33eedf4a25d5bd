#!/usr/bin/env bash
# Plain relay throughput: 1 and 8 parallel streams into a sink, directly over loopback and
# through kavrik, socat and HAProxy where installed. Writes bench/results/plain-relay.md.
# Memory per idle relay: bench/idle_memory.py.
#   bench/run.sh              (uses build/release/kavrik, building it when missing)
#   KAVRIK_BIN=... MIB=2048 RUNS=5 bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

MIB=${MIB:-2048}   # MiB sent by the single stream; each of 8 streams sends a quarter of it
RUNS=${RUNS:-3}
OUT=bench/results/plain-relay.md
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

KAVRIK_BIN=${KAVRIK_BIN:-build/release/kavrik}
if [ ! -x "$KAVRIK_BIN" ]; then
  cmake --preset release >/dev/null && ninja -C build/release kavrik >/dev/null
fi
mkdir -p bench/build bench/results
g++ -O2 -std=c++20 -pthread -o bench/build/load bench/load.cpp -lssl -lcrypto
LOAD=bench/build/load

# The sink prints its port on its first line.
$LOAD sink >"$WORK/sink.port" &
PIDS+=($!)
while [ ! -s "$WORK/sink.port" ]; do sleep 0.01; done
SINK=$(head -1 "$WORK/sink.port")

cpu_ticks() {  # user + system time of a process and its reaped children, in clock ticks
  awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"
}
peak_rss() {  # kB
  awk '/VmHWM/ {print $2}' "/proc/$1/status"
}
median() {
  sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

ROWS=()
# measure NAME PORT PID: runs 1 and 8 streams against PORT, PID being the relay (0: none).
measure() {
  local name=$1 port=$2 pid=$3 line="| $1 |"
  $LOAD wait "$port"
  for streams in 1 8; do
    local per=$MIB
    [ "$streams" -eq 8 ] && per=$((MIB / 4))
    local total=$((per * streams)) t0=0 t1=0 results=()
    [ "$pid" -ne 0 ] && t0=$(cpu_ticks "$pid")
    for _ in $(seq "$RUNS"); do
      results+=("$($LOAD send "$port" "$streams" "$per")")
    done
    [ "$pid" -ne 0 ] && t1=$(cpu_ticks "$pid")
    local mbs
    mbs=$(printf '%s\n' "${results[@]}" | median)
    line+=" $mbs |"
    if [ "$pid" -ne 0 ]; then
      # CPU seconds the relay spent per GiB moved.
      line+=" $(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v mib=$((total * RUNS)) \
        'BEGIN {printf "%.2f", t / hz / (mib / 1024)}') |"
    else
      line+=" - |"
    fi
  done
  if [ "$pid" -ne 0 ]; then
    line+=" $(peak_rss "$pid") |"
  else
    line+=" - |"
  fi
  ROWS+=("$line")
  echo "$line"
}

measure "direct loopback" "$SINK" 0

KPORT=$($LOAD port)
cat >"$WORK/kavrik.json" <<EOF
{"tunnels": [{"listen": {"address": "127.0.0.1", "port": $KPORT},
              "connect": {"address": "127.0.0.1", "port": $SINK}}]}
EOF
"$KAVRIK_BIN" --foreground --mono --config "$WORK/kavrik.json" >/dev/null 2>"$WORK/kavrik.err" &
KPID=$!
PIDS+=("$KPID")
until grep -q "Start successfully." "$WORK/kavrik.err"; do sleep 0.01; done
measure "kavrik" "$KPORT" "$KPID"
kill "$KPID"

if command -v socat >/dev/null; then
  SPORT=$($LOAD port)
  socat "TCP-LISTEN:$SPORT,bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:$SINK" &
  SPID=$!
  PIDS+=("$SPID")
  measure "socat $(socat -V | awk '/socat version/ {print $3}') (fork per connection)" "$SPORT" "$SPID"
  kill "$SPID"
fi

if command -v haproxy >/dev/null; then
  for variant in plain splice; do
    HPORT=$($LOAD port)
    {
      echo "global"
      echo "  maxconn 4000"
      echo "defaults"
      echo "  mode tcp"
      echo "  timeout connect 5s"
      echo "  timeout client 60s"
      echo "  timeout server 60s"
      [ "$variant" = splice ] && echo "  option splice-auto"
      echo "listen relay"
      echo "  bind 127.0.0.1:$HPORT"
      echo "  server sink 127.0.0.1:$SINK"
    } >"$WORK/haproxy-$variant.cfg"
    haproxy -db -f "$WORK/haproxy-$variant.cfg" >/dev/null 2>&1 &
    HPID=$!
    PIDS+=("$HPID")
    measure "haproxy $(haproxy -v | awk 'NR == 1 {print $3}') ($variant)" "$HPORT" "$HPID"
    kill "$HPID"
  done
fi

{
  echo "# Plain relay throughput"
  echo
  echo "$(date -u +%Y-%m-%d), $(uname -sr), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')."
  echo "Loopback TCP into a sink that reads and discards; median of $RUNS runs."
  echo "1 stream sends $MIB MiB; each of 8 streams sends $((MIB / 4)) MiB."
  echo "CPU: user + system seconds of the relay process per GiB moved. Peak RSS: VmHWM at the end."
  echo
  echo "| Path | 1 stream MiB/s | CPU s/GiB | 8 streams MiB/s | CPU s/GiB | Peak RSS kB |"
  echo "|---|---:|---:|---:|---:|---:|"
  printf '%s\n' "${ROWS[@]}"
} >"$OUT"
cat "$OUT"
