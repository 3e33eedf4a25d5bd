#!/usr/bin/env bash
# kavrik beside stunnel, HAProxy, hitch, nginx (stream module), socat and a minimal terminator
# of our own (bench/terminator.cpp, "terminator": what the library and the kernel allow, never
# the best peer), all on 127.0.0.1, all pinned to the same CPUs, with the same certificates and
# TLS 1.3 with TLS_AES_128_GCM_SHA256 only (the clients and the TLS backend offer nothing else;
# the peers that can be told are told too), the clients offering X25519 (then P-256), no
# session reuse by the clients. The group each TLS listener negotiated is printed and kept.
# Every figure is kept with the 1-minute load average at the time it was taken. Scenarios:
#   bulk    plain->plain, TLS->plain (termination), plain->TLS (origination); 1 and 8 streams,
#           client to backend ("up") and backend to client ("down"); MiB/s, and for 8 streams
#           the fairness: the slowest stream's bytes over the fastest's; and the relay's CPU
#           time per MiB moved (all its processes), steadier than MiB/s on a loaded machine
#   hs      full handshakes per second, ECDSA P-256 and RSA-2048 certificates; for kavrik
#           alone also ECDSA with session tickets disabled (SessionTicketsDisabled), to show
#           what the two tickets of each full handshake cost; with each, the relay's CPU time
#           per handshake (all its processes) and how busy the load's CPUs were
#   ping    64-byte round trips through the relay, plain and TLS: p50 and p99
#   mem     resident memory per idle connection, plain and TLS (a fresh relay each time)
# Every figure is the median of RUNS interleaved runs (each run visits every scenario and
# every peer, in a rotating order); ratio = kavrik / best peer of the same run, median.
# Writes OUT/compare.md, OUT/raw.tsv and PNG charts (gnuplot).
#
#   bench/compare.sh [--short] [--scaling] [--only memory|handshakes|bulk] [--cpus "N..."] [--out DIR]
#     --short     a few minutes: shorter runs, fewer idle connections
#     --only memory
#                 only the memory per idle connection (with PEERS=kavrik, kavrik alone)
#     --only handshakes, --only bulk
#                 only the handshake rows, or only the bulk and fairness rows
#     --cpus "1 2 4"
#                 the suite once per relay CPU count listed (the first is the main table)
#     --scaling   also: the whole suite with 1, 2, 4 and all CPUs for the relays, and memory
#                 and p99 latency with 1,000 / 10,000 / 50,000 held TLS connections
#   Environment: KAVRIK_BIN (default build/release/kavrik), RUNS, SECS (per bulk run),
#   HS_SECS, PING_SECS, IDLE (idle connections for mem), CLIENTS (handshake clients; default
#   CLIENTS_PER_CPU, 32, per relay CPU),
#   RELAY_CPUS (relay CPU count, default 2, 1 on a 2- or 3-CPU machine), PEERS (subset).
set -euo pipefail
cd "$(dirname "$0")/.."

SHORT=0 SCALING=0 ONLY= OUT=bench/results CPU_COUNTS=
while [ $# -gt 0 ]; do
  case $1 in
    --short) SHORT=1 ;;
    --scaling) SCALING=1 ;;
    --only) case ${2:-} in memory | handshakes | bulk) ;;
        *) echo "bench/compare.sh: --only takes: memory, handshakes, bulk" >&2; exit 2 ;; esac
      ONLY=$2; shift ;;
    --cpus) CPU_COUNTS=$2; shift ;;
    --out) OUT=$2; shift ;;
    *) echo "usage: bench/compare.sh [--short] [--scaling] [--only memory|handshakes|bulk] [--cpus \"N...\"] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
if [ "$SHORT" = 1 ]; then
  RUNS=${RUNS:-3} SECS=${SECS:-1} HS_SECS=${HS_SECS:-1.5} PING_SECS=${PING_SECS:-1} IDLE=${IDLE:-1000}
  HELD=${HELD:-"1000 10000"}
else
  RUNS=${RUNS:-5} SECS=${SECS:-3} HS_SECS=${HS_SECS:-3} PING_SECS=${PING_SECS:-2} IDLE=${IDLE:-2000}
  HELD=${HELD:-"1000 10000 50000"}
fi
# Handshake clients: 32 per relay CPU (each waits for its echo, so fewer leave the relays idle).
CLIENTS_PER_CPU=${CLIENTS_PER_CPU:-32}
CLIENTS_FIXED=${CLIENTS:-}
PEERS=${PEERS:-"kavrik terminator stunnel haproxy hitch nginx socat"}
KAVRIK_BIN=${KAVRIK_BIN:-build/release/kavrik}
LOAD=build/release/bench/load
TERMINATOR=build/release/bench/terminator

bench/install.sh
if [ ! -x "$KAVRIK_BIN" ] || [ ! -x "$LOAD" ] || [ bench/load.cpp -nt "$LOAD" ] ||
  [ ! -x "$TERMINATOR" ] || [ bench/terminator.cpp -nt "$TERMINATOR" ]; then
  scripts/build.sh build/release >/dev/null
fi
mkdir -p "$OUT"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Held connections: the load, the relay (two descriptors each) and the backend all need many.
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
NOFILE=$(ulimit -n)

# ---- CPUs -------------------------------------------------------------------------------
ALL_CPUS=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{e = NF > 1 ? $2 : $1; for (i = $1; i <= e; i++) print i}'))
NCPU=${#ALL_CPUS[@]}
join() { local IFS=,; echo "$*"; }
# pin_for N: sets RELAY_SET (N CPUs for the relays) and LOAD_SET (the rest, for the load and the
# backends); CPU 0 goes to the load, which leaves the relays the CPUs least disturbed by the
# system. When the relays take every CPU the load shares them.
pin_for() {
  local n=$1
  if [ "$n" -ge "$NCPU" ]; then
    RELAY_SET=$(join "${ALL_CPUS[@]}") LOAD_SET=$RELAY_SET
  else
    RELAY_SET=$(join "${ALL_CPUS[@]:1:n}")
    LOAD_SET=$(join "${ALL_CPUS[0]}" "${ALL_CPUS[@]:n+1}")
  fi
  RELAY_THREADS=$n
}
if [ -z "${RELAY_CPUS:-}" ]; then
  RELAY_CPUS=2
  [ "$NCPU" -lt 4 ] && RELAY_CPUS=1
  [ "$NCPU" -lt 2 ] && RELAY_CPUS=$NCPU
fi

# ---- certificates and backends ----------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$WORK/ec.key" -out "$WORK/ec.crt" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$WORK/rsa.key" -out "$WORK/rsa.crt" 2>/dev/null
for k in ec rsa; do cat "$WORK/$k.crt" "$WORK/$k.key" >"$WORK/$k.pem"; done  # HAProxy, hitch

BACKEND_PORTS=4  # held connections spread over several, past one port's ephemeral range
start_backends() {  # on the load CPUs; sets BACKENDS (plain ports) and BT (TLS port)
  rm -f "$WORK/b.port" "$WORK/bt.port"
  taskset -c "$LOAD_SET" "$LOAD" serve "$BACKEND_PORTS" >"$WORK/b.port" &
  PIDS+=($!)
  taskset -c "$LOAD_SET" "$LOAD" serve 1 "$WORK/ec.crt" "$WORK/ec.key" >"$WORK/bt.port" &
  PIDS+=($!)
  local i
  for i in $(seq 500); do [ -s "$WORK/b.port" ] && [ -s "$WORK/bt.port" ] && break; sleep 0.01; done
  read -r -a BACKENDS <"$WORK/b.port"
  BT=$(cat "$WORK/bt.port")
  B=${BACKENDS[0]}
}

# ---- relays -----------------------------------------------------------------------------
# Tunnel kinds: pp plain->plain, tp TLS(ECDSA)->plain, pt plain->TLS, tr TLS(RSA)->plain,
# tn TLS(ECDSA)->plain without session tickets.
declare -A SUPPORTS=(
  [kavrik]="pp tp pt tr tn" [haproxy]="pp tp pt tr" [nginx]="pp tp pt tr"
  [stunnel]="tp pt tr" [hitch]="tp tr" [socat]="pp" [terminator]="tp tr"
)
supports() { [[ " ${SUPPORTS[$1]} " == *" $2 "* ]]; }
declare -A PORT    # PORT[peer:kind] = the port of the first tunnel of that kind
declare -A PORTS   # PORTS[peer:kind] = every port of that kind, comma-separated
declare -A PID_OF  # PID_OF[peer]
declare -A LABEL

# A tunnel entry is kind:listen-port:backend-port. cert_of KIND: the certificate of a TLS listener.
cert_of() { [ "$1" = tr ] && echo rsa || echo ec; }
KINDS="pp tp pt tr tn"
backend_of() { [ "$1" = pt ] && echo "$BT" || echo "$3"; }

conf_kavrik() {
  local first=1 kind lp bp
  echo '{"tunnels": ['
  for entry in "$@"; do
    IFS=: read -r kind lp bp <<<"$entry"
    [ $first = 1 ] || echo ","
    first=0
    case $kind in
      pp) echo "{\"listen\": {\"address\": \"127.0.0.1\", \"port\": $lp}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": $bp}}" ;;
      tp | tr | tn) local c custom="minVersion: tls1.3"; c=$(cert_of "$kind")
        [ "$kind" = tn ] && custom+="; SessionTicketsDisabled: true"
        echo "{\"listen\": {\"address\": \"127.0.0.1\", \"port\": $lp, \"certs\": [{\"cert\": \"$WORK/$c.crt\", \"key\": \"$WORK/$c.key\"}], \"custom\": \"$custom\"}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": $bp}}" ;;
      pt) echo "{\"listen\": {\"address\": \"127.0.0.1\", \"port\": $lp}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": $BT, \"tls\": true, \"server-name\": \"localhost\", \"server-verify\": \"skip\", \"custom\": \"minVersion: tls1.3\"}}" ;;
    esac
  done
  echo ']}'
}
run_kavrik() {
  conf_kavrik "$@" >"$WORK/kavrik.json"
  taskset -c "$RELAY_SET" "$KAVRIK_BIN" --foreground --mono --config "$WORK/kavrik.json" \
    >/dev/null 2>"$WORK/kavrik.err" &
  LABEL[kavrik]="kavrik $("$KAVRIK_BIN" --version --mono 2>&1 | grep -o '[0-9][0-9.]*' | head -1) ($RELAY_THREADS threads)"
}

run_haproxy() {
  local kind lp bp i=0
  {
    echo "global"
    echo "  nbthread $RELAY_THREADS"
    echo "  maxconn $MAXCONN"
    echo "defaults"
    echo "  mode tcp"
    echo "  maxconn $MAXCONN"
    echo "  timeout connect 5s"
    echo "  timeout client 600s"
    echo "  timeout server 600s"
    for entry in "$@"; do
      IFS=: read -r kind lp bp <<<"$entry"
      echo "listen t$((i++))"
      case $kind in
        pp) echo "  option splice-auto"
          echo "  bind 127.0.0.1:$lp"
          echo "  server b 127.0.0.1:$bp" ;;
        tp | tr) echo "  bind 127.0.0.1:$lp ssl crt $WORK/$(cert_of "$kind").pem ssl-min-ver TLSv1.3 ciphersuites TLS_AES_128_GCM_SHA256"
          echo "  server b 127.0.0.1:$bp" ;;
        pt) echo "  bind 127.0.0.1:$lp"
          echo "  server b 127.0.0.1:$BT ssl verify none ssl-min-ver TLSv1.3 no-ssl-reuse" ;;
      esac
    done
  } >"$WORK/haproxy.cfg"
  taskset -c "$RELAY_SET" haproxy -db -f "$WORK/haproxy.cfg" >/dev/null 2>"$WORK/haproxy.err" &
  LABEL[haproxy]="HAProxy $(haproxy -v | awk 'NR == 1 {print $3}') ($RELAY_THREADS threads)"
}

run_nginx() {
  local kind lp bp
  mkdir -p "$WORK/nginx"
  {
    echo "load_module /usr/lib/nginx/modules/ngx_stream_module.so;"
    echo "daemon off;"
    echo "worker_processes $RELAY_THREADS;"
    echo "worker_rlimit_nofile $NOFILE;"
    echo "pid $WORK/nginx/nginx.pid;"
    echo "error_log $WORK/nginx/error.log error;"
    echo "events { worker_connections $((2 * MAXCONN + 100)); }"
    echo "stream {"
    echo "  ssl_protocols TLSv1.3;"
    echo "  ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;"
    for entry in "$@"; do
      IFS=: read -r kind lp bp <<<"$entry"
      case $kind in
        pp) echo "  server { listen 127.0.0.1:$lp; proxy_pass 127.0.0.1:$bp; }" ;;
        tp | tr) local c; c=$(cert_of "$kind")
          echo "  server { listen 127.0.0.1:$lp ssl; ssl_certificate $WORK/$c.crt; ssl_certificate_key $WORK/$c.key; proxy_pass 127.0.0.1:$bp; }" ;;
        pt) echo "  server { listen 127.0.0.1:$lp; proxy_pass 127.0.0.1:$BT; proxy_ssl on; proxy_ssl_protocols TLSv1.3; proxy_ssl_session_reuse off; }" ;;
      esac
    done
    echo "}"
  } >"$WORK/nginx/nginx.conf"
  taskset -c "$RELAY_SET" nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" \
    >/dev/null 2>"$WORK/nginx.err" &
  LABEL[nginx]="nginx $(nginx -v 2>&1 | sed 's|.*/||') ($RELAY_THREADS workers)"
}

run_stunnel() {
  local kind lp bp i=0
  {
    echo "foreground = yes"
    echo "pid ="
    echo "debug = 3"
    for entry in "$@"; do
      IFS=: read -r kind lp bp <<<"$entry"
      echo "[t$((i++))]"
      echo "accept = 127.0.0.1:$lp"
      echo "sslVersionMin = TLSv1.3"
      echo "ciphersuites = TLS_AES_128_GCM_SHA256"
      case $kind in
        tp | tr) local c; c=$(cert_of "$kind")
          echo "connect = 127.0.0.1:$bp"
          echo "cert = $WORK/$c.crt"
          echo "key = $WORK/$c.key" ;;
        pt) echo "client = yes"
          echo "connect = 127.0.0.1:$BT"
          echo "sessionCacheSize = 1"
          echo "sessionCacheTimeout = 1" ;;
      esac
    done
  } >"$WORK/stunnel.conf"
  taskset -c "$RELAY_SET" stunnel4 "$WORK/stunnel.conf" >/dev/null 2>"$WORK/stunnel.err" &
  LABEL[stunnel]="stunnel $(stunnel4 -version 2>&1 | awk '/^stunnel/ {print $2; exit}') (thread per connection)"
}

run_hitch() {  # one backend for all its listeners: hitch has a single backend
  local kind lp bp
  {
    echo "backend = \"[127.0.0.1]:$B\""
    echo "pem-file = \"$WORK/ec.pem\""
    echo "workers = $RELAY_THREADS"
    echo "daemon = off"
    echo "tls-protos = TLSv1.3"
    echo "ciphersuites = \"TLS_AES_128_GCM_SHA256\""
    echo "ocsp-dir = \"$WORK\""
    echo "backlog = 4096"
    [ "$(id -u)" -ne 0 ] || echo "user = \"nobody\""  # it refuses to run workers as root
    for entry in "$@"; do
      IFS=: read -r kind lp bp <<<"$entry"
      echo "frontend = {"
      echo "  host = \"127.0.0.1\""
      echo "  port = \"$lp\""
      echo "  pem-file = \"$WORK/$(cert_of "$kind").pem\""
      echo "}"
    done
  } >"$WORK/hitch.conf"
  taskset -c "$RELAY_SET" hitch --config="$WORK/hitch.conf" >/dev/null 2>"$WORK/hitch.err" &
  LABEL[hitch]="hitch $(hitch --version 2>&1 | awk '{print $2; exit}') ($RELAY_THREADS workers)"
}

run_terminator() {  # TLS termination only
  local kind lp bp specs=()
  for entry in "$@"; do
    IFS=: read -r kind lp bp <<<"$entry"
    local c; c=$(cert_of "$kind")
    specs+=("$lp,$bp,$WORK/$c.crt,$WORK/$c.key")
  done
  taskset -c "$RELAY_SET" "$TERMINATOR" "$RELAY_THREADS" "${specs[@]}" >/dev/null 2>"$WORK/terminator.err" &
  LABEL[terminator]="terminator of bench/terminator.cpp ($RELAY_THREADS threads)"
}

run_socat() {  # one process per tunnel, a process per connection
  local kind lp bp
  for entry in "$@"; do
    IFS=: read -r kind lp bp <<<"$entry"
    taskset -c "$RELAY_SET" socat "TCP-LISTEN:$lp,bind=127.0.0.1,fork,reuseaddr,backlog=4096" \
      "TCP:127.0.0.1:$bp" >/dev/null 2>"$WORK/socat.err" &
  done
  LABEL[socat]="socat $(socat -V | awk '/socat version/ {print $3}') (process per connection)"
}

# start PEER KINDS [COPIES]: starts PEER with COPIES tunnels of each kind it supports among
# KINDS, spread over the backend ports; fills PORT, PORTS and PID_OF, and waits for every port.
start() {
  local peer=$1 kinds=$2 copies=${3:-1} entries=() kind i p
  for kind in $kinds; do
    supports "$peer" "$kind" || continue
    PORTS[$peer:$kind]=
    for i in $(seq 0 $((copies - 1))); do
      [ "$peer" = hitch ] && [ "$i" -gt 0 ] && break  # one backend port: no point in copies
      p=$($LOAD port)
      entries+=("$kind:$p:${BACKENDS[i % ${#BACKENDS[@]}]}")
      [ "$i" = 0 ] && PORT[$peer:$kind]=$p
      PORTS[$peer:$kind]+="${PORTS[$peer:$kind]:+,}$p"
    done
  done
  [ ${#entries[@]} -gt 0 ] || return 1
  "run_$peer" "${entries[@]}"
  PID_OF[$peer]=$!
  PIDS+=($!)
  for kind in $kinds; do
    supports "$peer" "$kind" || continue
    for p in ${PORTS[$peer:$kind]//,/ }; do
      if ! $LOAD wait "$p"; then
        echo "$peer did not start:" >&2
        cat "$WORK/$peer.err" "$WORK/$peer/error.log" 2>/dev/null >&2 || true
        return 1
      fi
    done
  done
}
stop() {
  local peer=$1 pid
  if [ "$peer" = socat ]; then  # every listening socat of this run
    for pid in $(pgrep -P $$ -x socat); do kill "$pid" 2>/dev/null || true; done
  fi
  kill "${PID_OF[$peer]}" 2>/dev/null || true
  wait "${PID_OF[$peer]}" 2>/dev/null || true
}

tree_cpu() {  # clock ticks: user and system time of PID and all its descendants, alive
  local p list
  list=$(ps -e -o pid=,ppid= | awk -v root="$1" '
    {parent[$1] = $2}
    END {for (p in parent) {q = p; for (i = 0; i < 64 && q != root && q > 1; i++) q = parent[q]
                             if (q == root) print p}}')
  for p in $list; do cat "/proc/$p/stat" 2>/dev/null; done |
    awk '{sub(/^.*\) /, ""); sum += $12 + $13} END {print sum + 0}'
}
TICK=$(getconf CLK_TCK)

tree_rss() {  # kB: VmRSS of PID and all its descendants
  ps -e -o pid=,ppid=,rss= | awk -v root="$1" '
    {parent[$1] = $2; rss[$1] = $3}
    END {for (p in parent) {q = p; for (i = 0; i < 64 && q != root && q > 1; i++) q = parent[q]
                             if (q == root) sum += rss[p]}
         print sum + 0}'
}

# ---- measuring --------------------------------------------------------------------------
RAW=$OUT/raw.tsv
LOADAVG=$OUT/loadavg.tsv
record() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$TAG" "$RUN" "$1" "$2" "$3" >>"$RAW"
  printf '%s\t%s\t%s\t%s\t%s\n' "$TAG" "$RUN" "$1" "$2" "$(cut -d' ' -f1 /proc/loadavg)" >>"$LOADAVG"
}
# A figure that cannot be had (a peer refusing, a time-out) is left out and said once.
try() {
  timeout 120 taskset -c "$LOAD_SET" "$LOAD" "$@" 2>>"$WORK/errors" ||
    { echo "  (failed: $*)" >&2; return 1; }
}

rotate() {  # rotate N WORDS...: the words, starting at the N-th
  local n=$1; shift
  local a=("$@") k=${#a[@]} i
  for i in $(seq 0 $((k - 1))); do echo "${a[(i + n) % k]}"; done
}

# One run of every throughput, handshake and latency figure, over PEERS already started.
run_once() {
  local peers peer kind streams dir mode out
  peers=($(rotate "$RUN" direct $ACTIVE))
  for kind in pp tp pt; do
    [ "$ONLY" = handshakes ] && break
    mode=plain
    [ "$kind" = tp ] && mode=tls
    for streams in 1 8; do
      for dir in up down; do
        for peer in "${peers[@]}"; do
          [ "$peer" = direct ] && [ "$kind" = pt ] && continue
          [ -n "${PORT[$peer:$kind]:-}" ] || continue
          local c0=0 c1
          [ "$peer" = direct ] || c0=$(tree_cpu "${PID_OF[$peer]}")
          out=$(try bulk "${PORT[$peer:$kind]}" "$streams" "$SECS" "$dir" "$mode") || continue
          record "bulk-$kind-$streams-$dir" "$peer" "${out% *}"
          if [ "$peer" != direct ]; then  # relay CPU µs per MiB moved
            c1=$(tree_cpu "${PID_OF[$peer]}")
            record "bcpu-$kind-$streams-$dir" "$peer" \
              "$(awk -v t=$((c1 - c0)) -v k="$TICK" -v r="${out% *}" -v s="$SECS" 'BEGIN {printf "%.0f", (r > 0 ? t * 1e6 / k / (r * s) : 0)}')"
          fi
          [ "$streams" = 8 ] && record "fair-$kind-$dir" "$peer" "${out#* }"
        done
      done
    done
  done
  for kind in tp tn tr; do
    [ "$ONLY" = bulk ] && break
    for peer in "${peers[@]}"; do
      [ -n "${PORT[$peer:$kind]:-}" ] || continue
      local cpu0=0 cpu1 rate count busy
      [ "$peer" = direct ] || cpu0=$(tree_cpu "${PID_OF[$peer]}")
      out=$(try handshakes "${PORT[$peer:$kind]}" "$CLIENTS" "$HS_SECS") || continue
      read -r rate count busy <<<"$out"
      record "hs-$kind" "$peer" "$rate"
      record "hsload-$kind" "$peer" "$busy"
      if [ "$peer" != direct ] && [ "$count" -gt 0 ]; then
        cpu1=$(tree_cpu "${PID_OF[$peer]}")
        record "hscpu-$kind" "$peer" "$(((cpu1 - cpu0) * 1000000 / TICK / count))"
      fi
    done
  done
  for kind in pp tp; do
    [ -n "$ONLY" ] && break
    mode=plain
    [ "$kind" = tp ] && mode=tls
    for peer in "${peers[@]}"; do
      [ -n "${PORT[$peer:$kind]:-}" ] || continue
      out=$(try pingpong "${PORT[$peer:$kind]}" "$PING_SECS" "$mode") || continue
      read -r p50 p99 _ <<<"$out"
      record "p50-$kind" "$peer" "$p50"
      record "p99-$kind" "$peer" "$p99"
    done
  done
}

# held PEER KIND N [COPIES] [SOURCES]: a fresh relay, warmed by one connection, then N idle
# connections; records the memory per connection and the p99 of a ping-pong beside them.
held() {
  local peer=$1 kind=$2 n=$3 copies=${4:-1} sources=${5:-1} mode=plain before after hold
  [ "$kind" = tp ] && mode=tls
  supports "$peer" "$kind" || return 0
  start "$peer" "$kind" "$copies" || return 0
  if try pingpong "${PORT[$peer:$kind]}" 0.1 "$mode" >/dev/null; then
    sleep 0.3
    before=$(tree_rss "${PID_OF[$peer]}")
    taskset -c "$LOAD_SET" "$LOAD" hold "${PORTS[$peer:$kind]}" "$n" "$mode" "$sources" 900 >"$WORK/hold.out" 2>>"$WORK/errors" &
    hold=$!
    PIDS+=("$hold")
    for _ in $(seq 3000); do  # at most 300 s
      grep -q ready "$WORK/hold.out" && break
      kill -0 "$hold" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q ready "$WORK/hold.out"; then
      sleep 0.5
      after=$(tree_rss "${PID_OF[$peer]}")
      record "mem-$kind${HELD_TAG:-}" "$peer" "$(((after - before) * 1024 / n))"
      if [ -n "${HELD_TAG:-}" ]; then
        out=$(try pingpong "${PORT[$peer:$kind]}" "$PING_SECS" "$mode") &&
          record "p99-$kind${HELD_TAG}" "$peer" "$(echo "$out" | awk '{print $2}')"
      fi
    else
      echo "  ($peer: $n held $kind connections failed)" >&2
    fi
    kill "$hold" 2>/dev/null || true
    wait "$hold" 2>/dev/null || true
  fi
  stop "$peer"
  sleep 0.5  # let the closed connections leave TIME_WAIT's way
}

# suite TAG NCPUS: every figure with the relays on NCPUS CPUs, RUNS interleaved runs.
suite() {
  TAG=$1
  pin_for "$2"
  CLIENTS=${CLIENTS_FIXED:-$((CLIENTS_PER_CPU * RELAY_THREADS))}
  MAXCONN=$((IDLE + 1000))
  echo "== $TAG: relays on CPUs $RELAY_SET ($RELAY_THREADS threads or workers each), load and backends on CPUs $LOAD_SET" >&2
  printf '%s\t%s\t%s\t%s\n' "$TAG" "$RELAY_SET" "$RELAY_THREADS" "$LOAD_SET" >>"$OUT/pinning.tsv"
  start_backends
  PORT[direct:pp]=$B PORT[direct:tp]=$BT
  ACTIVE=
  for peer in $PEERS; do
    if start "$peer" "$KINDS"; then
      ACTIVE+=" $peer"
      local neg="(plain only)"
      [ -z "${PORT[$peer:tp]:-}" ] || neg=$(try info "${PORT[$peer:tp]}" || echo "-")
      echo "   ${LABEL[$peer]}: $neg" >&2
      [ "$TAG" = main ] && printf '%s\t%s\t%s\n' "$peer" "${LABEL[$peer]}" "$neg" >>"$OUT/peers.tsv"
    fi
  done
  if [ "$ONLY" != memory ]; then  # handshakes, bulk or everything
    for RUN in $(seq "$RUNS"); do
      echo "   run $RUN of $RUNS" >&2
      run_once
    done
  fi
  for peer in $ACTIVE; do stop "$peer"; done
  # Memory: a fresh relay per figure, interleaved like the rest.
  for RUN in $(seq "$RUNS"); do
    [ -z "$ONLY" ] || [ "$ONLY" = memory ] || break
    for peer in $(rotate "$RUN" $ACTIVE); do
      for kind in pp tp; do
        [ "$peer" = socat ] && continue  # a process per connection: not comparable
        [ "$peer" = terminator ] && continue  # no idle-connection economy: not a product
        HELD_TAG= held "$peer" "$kind" "$IDLE"
      done
    done
  done
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
}

: >"$RAW"
: >"$LOADAVG"
: >"$OUT/pinning.tsv"
: >"$OUT/peers.tsv"
{
  echo "date	$(date -u +%Y-%m-%d)"
  echo "system	$(uname -sr), $NCPU CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(openssl version | cut -d' ' -f1-2)"
  echo "params	runs $RUNS; bulk $SECS s per run; handshakes $HS_SECS s from ${CLIENTS_FIXED:-$CLIENTS_PER_CPU per relay CPU} clients; ping-pong $PING_SECS s; $IDLE idle connections"
  echo "mode	$([ "$SHORT" = 1 ] && echo short || echo full)"
} >"$OUT/meta.tsv"

start_time=$(date +%s)
if [ -n "$CPU_COUNTS" ]; then
  first=1
  for n in $CPU_COUNTS; do
    [ "$n" -le "$NCPU" ] || continue
    if [ $first = 1 ]; then suite main "$n"; else suite "cpus-$n" "$n"; fi
    first=0
  done
else
  suite main "$RELAY_CPUS"
fi

if [ "$SCALING" = 1 ]; then
  counts=()
  for n in 1 2 4; do [ "$n" -lt "$NCPU" ] && counts+=("$n"); done
  counts+=("$NCPU")
  for n in "${counts[@]}"; do
    [ "$n" = "$RELAY_CPUS" ] && continue  # the main suite already has it
    suite "cpus-$n" "$n"
  done
  # Held TLS connections: several tunnels per relay (their backends on several ports) and
  # several client addresses, so that neither leg runs out of ephemeral ports.
  TAG=held
  pin_for "$RELAY_CPUS"
  start_backends
  # The relay holds two descriptors per connection: past what the descriptor limit allows (the
  # hard limit cannot be raised without CAP_SYS_RESOURCE) the largest count that fits is run.
  cap=$(((NOFILE - 1000) / 2 / 1000 * 1000))
  sizes=
  for n in $HELD; do
    if [ "$n" -gt "$cap" ]; then
      echo "  ($n held connections exceed the descriptor limit $NOFILE: $cap instead)" >&2
      n=$cap
    fi
    [[ " $sizes " == *" $n "* ]] || sizes+=" $n"
  done
  for n in $sizes; do
    MAXCONN=$((n + 200))  # HAProxy asks for descriptors by its maxconn
    for RUN in 1; do
      for peer in $PEERS; do
        # stunnel keeps a thread per connection and hitch dials one backend port: past
        # 10,000 they are left out.
        { [ "$peer" = stunnel ] || [ "$peer" = hitch ]; } && [ "$n" -gt 10000 ] && continue
        [ "$peer" = terminator ] && continue
        echo "   $peer: $n held TLS connections" >&2
        HELD_TAG="-$n" held "$peer" tp "$n" "$BACKEND_PORTS" 4
      done
    done
  done
fi

echo "== $(($(date +%s) - start_time)) s" >&2
python3 bench/report.py "$OUT"
