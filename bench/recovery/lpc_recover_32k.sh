#!/usr/bin/env bash
# How long the updater takes to bring back an LPC chip with 32 KiB of
# firmware at 115200 baud, against the simulated boot ROM without delays:
# the time the client's own waits add when the chip is quick.
#
#   bench/recovery/lpc_recover_32k.sh UPDATER LPCROM BIRD_FIXTURE [RUNS]
#
# Prints each run's wall time and the median, in seconds.
set -euo pipefail
updater=$1 lpcrom=$2 fixture=$3 runs=${4:-5}
work=$(mktemp -d)
trap 'kill "$rom" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

serial=40F5849A
head -c 32768 /dev/urandom >"$work/fw.bin"
"$fixture" -o "$work/fw.bird" --firmware 0 "@$work/fw.bin" --descriptor 1234 1.0.0 $serial Bench >/dev/null
times=()
for ((i = 0; i < runs; i++)); do
  "$lpcrom" --quiet >"$work/rom.out" &
  rom=$!
  until grep -q '^pty ' "$work/rom.out"; do sleep 0.05; done
  port=$(sed -n 's/^pty //p' "$work/rom.out")
  start=$(date +%s.%N)
  "$updater" -i "$work/store" -U -t RECOVER -s "$port" -o 115200 -d $serial -f "$work/fw.bird" >"$work/run.out" 2>&1 ||
    { cat "$work/run.out"; exit 1; }
  end=$(date +%s.%N)
  kill "$rom"
  wait "$rom" 2>/dev/null || true
  t=$(echo "$end - $start" | bc)
  grep -q "Update time" "$work/run.out" || { cat "$work/run.out"; exit 1; }
  times+=("$t")
  echo "run $((i + 1)): $t s"
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print "median: " a[int((NR + 1) / 2)] " s"}'
