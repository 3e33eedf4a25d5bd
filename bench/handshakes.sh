#!/usr/bin/env bash
# The library's own handshake cost, in memory (bench/handshakes.cpp): full TLS 1.3 handshakes
# with ECDSA P-256 and RSA-2048 certificates, with 1, 2, 4, 8 and all CPUs (one thread per CPU,
# pinned with taskset), threads sharing one SSL_CTX pair on the default library context, each
# with its own SSL_CTX pair on it, or each with its own library context; session tickets at the
# library's default (2 per handshake) and none. Every figure is the median of RUNS interleaved
# runs (each run visits every case, in a rotating order); a ratio is taken within each run, then
# its median. Writes OUT/handshakes.tsv (raw) and OUT/handshakes.md (the tables), and prints them.
#
#   bench/handshakes.sh [--out DIR]
#   Environment: RUNS (default 3), SECS (per case, default 2), CPUS (counts, default "1 2 4 8"
#   and all), KEYS (default "ec rsa").
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=bench/results
while [ $# -gt 0 ]; do
  case $1 in
    --out) OUT=$2; shift ;;
    *) echo "usage: bench/handshakes.sh [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
RUNS=${RUNS:-3} SECS=${SECS:-2} KEYS=${KEYS:-"ec rsa"}
BIN=build/release/bench/handshakes
if [ ! -x "$BIN" ] || [ bench/handshakes.cpp -nt "$BIN" ]; then
  scripts/build.sh build/release kavrik_handshakes >/dev/null
fi
mkdir -p "$OUT"

ALL_CPUS=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{e = NF > 1 ? $2 : $1; for (i = $1; i <= e; i++) print i}'))
NCPU=${#ALL_CPUS[@]}
join() { local IFS=,; echo "$*"; }
# cpus_for N: N CPUs of the mask; short of all of them CPU 0, the one the system disturbs most,
# is left out.
cpus_for() {
  if [ "$1" -ge "$NCPU" ]; then join "${ALL_CPUS[@]}"; else join "${ALL_CPUS[@]:1:$1}"; fi
}
if [ -z "${CPUS:-}" ]; then
  CPUS=
  for n in 1 2 4 8; do [ "$n" -lt "$NCPU" ] && CPUS+=" $n"; done
  CPUS+=" $NCPU"
fi

cases=()
for n in $CPUS; do
  for key in $KEYS; do
    for mode in shared ctx-per-thread libctx-per-thread; do
      for tickets in default 0; do cases+=("$n $key $mode $tickets"); done
    done
  done
done

RAW=$OUT/handshakes.tsv
: >"$RAW"
echo "== ${#cases[@]} cases, $RUNS runs of $SECS s each; CPUs: $CPUS of $NCPU; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for run in $(seq "$RUNS"); do
  k=${#cases[@]}
  for i in $(seq 0 $((k - 1))); do
    read -r n key mode tickets <<<"${cases[(i + run * 7) % k]}"
    out=$(taskset -c "$(cpus_for "$n")" "$BIN" "$mode" "$key" "$tickets" "$n" "$SECS")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$run" "$n" "$key" "$mode" "$tickets" "${out// /	}" >>"$RAW"
  done
  echo "   run $run of $RUNS done; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done

python3 - "$RAW" "$OUT/handshakes.md" <<'EOF'
import collections, statistics, sys

raw, md_path = sys.argv[1], sys.argv[2]
# (n, key, mode, tickets) -> run -> (hs/s, server µs/hs, loop µs/hs, server bytes/hs)
fig = collections.defaultdict(dict)
for line in open(raw):
    run, n, key, mode, tickets, hs, srv, loop, sent, _ = line.rstrip("\n").split("\t")
    fig[(int(n), key, mode, tickets)][run] = tuple(map(float, (hs, srv, loop, sent)))

def med(c, i):
    vals = [v[i] for v in fig[c].values()]
    return statistics.median(vals) if vals else None

def ratio(a, b, i=0):
    vals = [fig[a][r][i] / fig[b][r][i] for r in fig[a] if r in fig[b] and fig[b][r][i] > 0]
    return statistics.median(vals) if vals else None

def f(v, digits=0):
    return "—" if v is None else f"{v:.{digits}f}"

MODES = [("shared", "shared"), ("ctx-per-thread", "SSL_CTX per thread"),
         ("libctx-per-thread", "library context per thread")]
counts = sorted({c[0] for c in fig})
md = []
for key, name in (("ec", "ECDSA P-256"), ("rsa", "RSA-2048")):
    if not any(c[1] == key for c in fig):
        continue
    md += [f"### {name}: full handshakes/s over all threads (2 tickets / none)", ""]
    md.append("| CPUs | " + " | ".join(label for _, label in MODES) +
              " | library context / shared | no tickets / 2 tickets, shared |")
    md.append("|---:|" + "---:|" * (len(MODES) + 2))
    for n in counts:
        cells = [f"{f(med((n, key, m, 'default'), 0))} / {f(med((n, key, m, '0'), 0))}"
                 for m, _ in MODES]
        r1 = ratio((n, key, "libctx-per-thread", "default"), (n, key, "shared", "default"))
        r2 = ratio((n, key, "shared", "0"), (n, key, "shared", "default"))
        md.append(f"| {n} | " + " | ".join(cells) + f" | {f(r1, 2)} | {f(r2, 2)} |")
    md += ["", f"### {name}: CPU µs per handshake, server side alone / whole loop "
           "(client and server), 2 tickets → none", ""]
    md.append("| CPUs | " + " | ".join(label for _, label in MODES) + " |")
    md.append("|---:|" + "---:|" * len(MODES))
    for n in counts:
        cells = []
        for m, _ in MODES:
            d, z = (n, key, m, "default"), (n, key, m, "0")
            cells.append(f"{f(med(d, 1))} / {f(med(d, 2))} → {f(med(z, 1))} / {f(med(z, 2))}")
        md.append(f"| {n} | " + " | ".join(cells) + " |")
    sent = [med(c, 3) for c in fig if c[1] == key and c[3] == "default"]
    none = [med(c, 3) for c in fig if c[1] == key and c[3] == "0"]
    if sent and none:
        md += ["", f"Bytes the server sends per handshake: {statistics.median(sent):.0f} with "
               f"tickets, {statistics.median(none):.0f} without."]
    md.append("")
open(md_path, "w").write("\n".join(md))
print("\n".join(md))
EOF
