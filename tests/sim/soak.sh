#!/bin/sh
# Runs many simulation scenarios in batches and sums their figures.
#   tests/sim/soak.sh [SCENARIOS] [FIRST_SEED] [BUILD_DIR]
set -eu
total=${1:-2000}
seed=${2:-100000}
build=${3:-build}
batch=50
sim="$build/bin/tarnwell-sim"
# The server beside the simulator, so that a copied build keeps its own pair.
server=""
[ -x "$build/bin/tarnwell-refserver" ] && server="--refserver $build/bin/tarnwell-refserver"
log=$(mktemp /tmp/tarnwell-soak-XXXXXX.log)
done_count=0
while [ "$done_count" -lt "$total" ]; do
  n=$batch
  [ $((total - done_count)) -lt "$n" ] && n=$((total - done_count))
  "$sim" --seed "$seed" --count "$n" $server >>"$log" 2>/dev/null || true
  seed=$((seed + n))
  done_count=$((done_count + n))
done
grep -E '^FAILED|reproduce' "$log" || true
awk '
  /^scenarios:/ { s += $2; c += $4 }
  # "kind=N" pairs whose kinds may hold spaces ("5xx answer=3 kill at a point=2").
  function pairs(line, into,    kv, parts) {
    while (match(line, /[^=]+=[0-9]+/)) {
      kv = substr(line, RSTART, RLENGTH)
      line = substr(line, RSTART + RLENGTH)
      split(kv, parts, "=")
      sub(/^ +/, "", parts[1])
      into[parts[1]] += parts[2]
    }
  }
  /^faults:/ { pairs(substr($0, 8), f) }
  /^crash points covered/ { pairs(substr($0, index($0, ":") + 1), p) }
  /^bytes lost:/ {
    gsub(",", ""); lost += $3; div += $5; dup += $7; res += $9; left += $11
    feed += $14; integ += $17; held += $21
  }
  /^edits reverted:/ { gsub(",", ""); reverted += $3; unforced += $9 }
  / passed, / { pass += $1; fail += $3 }
  END {
    printf "scenarios: %d, cycles: %d\nfaults:", s, c
    for (k in f) printf " %s=%d,", k, f[k]
    printf "\ncrash points:"
    for (k in p) printf " %s=%d,", k, p[k]
    printf "\nbytes lost: %d, divergences: %d, duplicates: %d, resurrections: %d, leftovers: %d\n", lost, div, dup, res, left
    printf "feed faults: %d, integrity faults: %d, paths held for attention: %d\n", feed, integ, held
    printf "edits reverted: %d, recovery copies without a conflict: %d\n", reverted, unforced
    printf "%d passed, %d failed\n", pass, fail
  }' "$log"
echo "log: $log"
