#!/usr/bin/env bash
# Builds Ostrel's benchmark programs in build-figures/ (RelWithDebInfo), runs
# every one that exists, a short soak, the clock drift runs and, beside
# them, a loop across two cards whose clocks differ, and
# writes every figure beside its target to build-figures/figures.md, which
# it also prints.
#   tools/figures-report.sh           full runs (about 40 minutes: 20 of drift, 10 of soak at 20 ms)
#   tools/figures-report.sh --quick   shorter runs (under about 6 minutes)
# Figures are measured against baselines of the same run; a FAIL row is a
# target missed on this machine, not a broken build. The exit status is 0
# when every program built and ran to its end.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

build=$root/build-figures
out=$build/figures.md
raw=$build/raw
if [ $quick = 1 ]; then
  soak_seconds=30 drift_seconds=60 drift_ppms=4000,-4000 pacing_seconds=10 cpu_seconds=3
  low_soak_seconds=30 latency_args=--quick
else
  soak_seconds=60 drift_seconds=1200 drift_ppms=50,-50,200,-200,4000,-4000 pacing_seconds=60 cpu_seconds=10
  low_soak_seconds=600 latency_args=
fi
low_latency_ms=20
# The two-card loop: its capture card fast, its playback card slow.
loop_seconds=$drift_seconds loop_capture_ppm=200 loop_playback_ppm=-200
problems=0
notes=()

note() { notes+=("$1"); echo "figures-report: $1" >&2; }

row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" >> "$out.rows"; }

# Runs a program with a time bound, keeping its output in $raw/<name>.txt;
# its exit status is left in $status. A timeout or a crash is a problem.
status=0
run() {
  local name=$1 bound=$2
  shift 2
  echo "figures-report: running $name" >&2
  timeout --kill-after=10 "$bound" "$@" > "$raw/$name.log" 2>&1
  status=$?
  finish_run "$name" "$bound"
}

# A program's run has ended with $status: its output made readable, a
# timeout or a crash noted.
finish_run() {
  local name=$1 bound=$2
  # The library's log colours its lines and ends them with the colour's
  # reset, which would stand in front of the program's next line.
  sed -E 's/\x1b\[[0-9;]*m//g' "$raw/$name.log" > "$raw/$name.txt"
  if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    note "$name did not finish within $bound s"
    problems=$((problems + 1))
  elif [ $status -gt 128 ]; then
    note "$name ended on signal $((status - 128))"
    problems=$((problems + 1))
  fi
}

# A program that ended by itself with another status than it may.
check_status() {
  local name=$1 allowed=$2
  if [ $status -le 128 ] && [ $status -ne 124 ] && ! grep -qw "$status" <<< "$allowed"; then
    note "$name exited with status $status"
    problems=$((problems + 1))
  fi
}

has_target() { grep -qx "\.\.\. $1" "$raw/targets.txt"; }

verdict() { awk -v v="$1" -v limit="$2" 'BEGIN { if (v == "") print "n/a"; else if (v + 0 <= limit + 0) print "PASS"; else print "FAIL" }'; }

build_all() {
  echo "figures-report: building in $build" >&2
  cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_TESTS=OFF \
    > "$raw/cmake.txt" 2>&1 ||
    { cat "$raw/cmake.txt" >&2; exit 1; }
  cmake --build "$build" --target help > "$raw/targets.txt" 2>&1
  local targets=()
  for t in bench_convert bench_pcm bench_latency ostrel_soak ostrel_drift ostrel_loop_drift; do
    if has_target "$t"; then targets+=("$t"); else note "$t is not in the tree; skipped"; fi
  done
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" > "$raw/build.txt" 2>&1 ||
    { tail -40 "$raw/build.txt" >&2; exit 1; }
}

convert_figures() {
  [ -x "$build/bench/convert/bench_convert" ] || return
  run bench_convert 300 "$build/bench/convert/bench_convert"
  check_status bench_convert 0
  grep '^ratio ' "$raw/bench_convert.txt" | while IFS= read -r line; do
    local label value target limit
    label=$(sed -E 's/^ratio (.*): [0-9.]+ \(target .*\)$/\1/' <<< "$line")
    value=$(sed -E 's/^.*: ([0-9.]+) \(target .*\)$/\1/' <<< "$line")
    target=$(sed -E 's/^.*\(target (.*)\)$/\1/' <<< "$line")
    limit=$(grep -o '[0-9.]*$' <<< "$target")
    row "convert: CPU of $label" "$value" "$target" "$(verdict "$value" "$limit")"
  done
}

pcm_figures() {
  [ -x "$build/bench/pcm/bench_pcm" ] || return
  OSTREL_PCM_PACING_SECONDS=$pacing_seconds OSTREL_PCM_CPU_SECONDS=$cpu_seconds \
    run bench_pcm 600 "$build/bench/pcm/bench_pcm"
  check_status bench_pcm 0
  local f=$raw/bench_pcm.txt p99 anchors ratio
  p99=$(grep -E '^ +pump:' "$f" | grep -o 'p99 [0-9.]*' | awk '{print $2}')
  anchors=$(grep -E '^ +pump:' "$f" | grep -o 're-anchors [0-9]*' | awk '{print $2}')
  ratio=$(grep -o 'p99 pump / baseline [0-9.]*' "$f" | awk '{print $NF}')
  if [ -n "$p99" ]; then
    row "pcm: pacing of the pump, p99 deviation from the 10 ms grid ($pacing_seconds s)" "$p99 us" "<= 1500 us" \
      "$(verdict "$p99" 1500)"
    row "pcm: pacing re-anchors" "$anchors" "0 on an idle machine" "$(verdict "${anchors:-1}" 0)"
    row "pcm: pacing p99, pump / SCHED_FIFO sleeper on the same grid" "$ratio" "ratio, same run" "info"
  else
    note "bench_pcm printed no pacing figures"
  fi
  local line
  while IFS= read -r line; do
    local label value aplay
    label=$(sed -E 's/^ *engine, ([^:]*):.*/\1/' <<< "$line")
    value=$(grep -o '[0-9.]* ms/s' <<< "$line")
    aplay=$(grep -o 'ratio to aplay [0-9.]*' <<< "$line" | awk '{print $NF}')
    row "pcm: CPU per stream-second, $label" "$value (x$aplay aplay)" "ratio to aplay, same run" "info"
  done < <(grep -E '^ +engine, .*ms/s' "$f")
  value=$(grep -E '^ +aplay, ' "$f" | grep -o '[0-9.]* ms/s')
  [ -n "$value" ] && row "pcm: CPU per stream-second, aplay (baseline)" "$value" "baseline" "info"
  value=$(grep -o '^memory: [0-9.]* kB' "$f" | awk '{print $2}')
  [ -n "$value" ] && row "pcm: resident memory per open 48 kHz stereo stream" "$value kB" "reported" "info"
  local own
  own=$(grep -o "engine's own: [0-9.]* and [0-9.]*" "$f" | sed -E "s/engine's own: //")
  if [ -n "$own" ]; then
    local worst
    worst=$(awk '{print ($1 > $3 ? $1 : $3)}' <<< "$own")
    row "pcm: heap allocations per pump step, engine's own (plain and converted)" "$own" "0" \
      "$(verdict "$worst" 0.005)"
  fi
}

# A figure of bench_latency's line for `who`: the number after `key`.
latency_value() {
  local kind=$1 who=$2 key=$3
  grep -E "^$kind $who:" "$raw/bench_latency.txt" | head -1 | grep -oE "$key [0-9.-]+" | awk '{print $NF}'
}

latency_figures() {
  [ -x "$build/bench/latency/bench_latency" ] || return
  run bench_latency 900 "$build/bench/latency/bench_latency" $latency_args
  check_status bench_latency 0
  local f=$raw/bench_latency.txt line
  if ! grep -q '^steady ' "$f"; then
    note "bench_latency printed no figures"
    return
  fi
  grep '^portaudio:' "$f" | while IFS= read -r line; do row "latency: ${line%%:*}" "${line#*: }" "sees the simulated card" "info"; done
  local low="ostrel at $low_latency_ms ms" value
  value=$(latency_value steady "$low" "first frame")
  row "latency: request to first frame of sound, $low" "$value ms" "<= 40 ms" "$(verdict "$value" 40)"
  value=$(latency_value steady "$low" "p99")
  row "latency: hand-over to card p99, $low" "$value ms" "<= 50 ms" "$(verdict "$value" 50)"
  while IFS= read -r line; do
    local who first silence p50 p99
    who=$(sed -E 's/^steady ([^:]*):.*/\1/' <<< "$line")
    first=$(grep -oE 'first frame [0-9.]+' <<< "$line" | awk '{print $NF}')
    silence=$(grep -oE 'silence ahead [0-9.]+' <<< "$line" | awk '{print $NF}')
    p50=$(grep -oE 'p50 [0-9.]+' <<< "$line" | awk '{print $NF}')
    p99=$(grep -oE 'p99 [0-9.]+' <<< "$line" | awk '{print $NF}')
    row "latency: $who, request to first frame (silence ahead)" "$first ms ($silence ms)" "same run" "info"
    row "latency: $who, hand-over to card p50 / p99" "$p50 / $p99 ms" "same run" "info"
  done < <(grep '^steady .*first frame' "$f")
  while IFS= read -r line; do
    local who count lost stopped after target result
    who=$(sed -E 's/^xrun ([^:]*):.*/\1/' <<< "$line")
    count=$(grep -oE '[0-9]+ XRUNs' <<< "$line" | awk '{print $1}')
    lost=$(grep -oE 'lost [0-9.]+' <<< "$line" | awk '{print $NF}')
    stopped=$(grep -oE 'stopped [0-9.]+' <<< "$line" | awk '{print $NF}')
    after=$(grep -oE 'after p50 [0-9.-]+' <<< "$line" | awk '{print $NF}')
    target="same run" result=info
    case "$who" in ostrel*) target="card stopped <= 5 ms" result=$(verdict "$stopped" 5) ;; esac
    row "latency: $who, per XRUN ($count): audio lost / card stopped / latency after p50" \
      "$lost / $stopped / $after ms" "$target" "$result"
  done < <(grep '^xrun .*XRUNs' "$f")
  while IFS= read -r line; do
    line=${line#ratio }
    row "latency: ratio $(sed -E 's/:.*//' <<< "$line")" "$(sed -E 's/^[^:]*: //' <<< "$line")" "same run" "info"
  done < <(grep '^ratio ' "$f")
}

# The soak with every stream at the lowest latency, one CPU hog per core:
# its rows carry the latency in their names.
low_latency_soak_figures() {
  [ -x "$build/bench/soak/ostrel_soak" ] || return
  local rows=$raw/soak_low_latency.rows
  rm -f "$rows"
  run ostrel_soak_low_latency $((low_soak_seconds + 120)) "$build/bench/soak/ostrel_soak" --seconds "$low_soak_seconds" \
    --latency "$low_latency_ms" --progress 0 --markdown "$rows"
  check_status ostrel_soak_low_latency "0 1"  # 1: a soak target missed, shown in its rows
  [ -f "$rows" ] && sed -E "s/^\| soak /| soak at $low_latency_ms ms, /" "$rows" >> "$out.rows"
}

soak_figures() {
  [ -x "$build/bench/soak/ostrel_soak" ] || return
  run ostrel_soak $((soak_seconds + 120)) "$build/bench/soak/ostrel_soak" --seconds "$soak_seconds" \
    --progress 0 --markdown "$out.rows"
  check_status ostrel_soak "0 1"  # 1: a soak target missed, shown in its rows
}

drift_figures() {
  local loop_pid="" loop_bound=$((loop_seconds + 120))
  if [ -x "$build/bench/soak/ostrel_loop_drift" ]; then
    # Beside the drift runs, on cards of its own, so that it takes no time
    # of its own.
    echo "figures-report: running ostrel_loop_drift" >&2
    (timeout --kill-after=10 "$loop_bound" "$build/bench/soak/ostrel_loop_drift" --capture-ppm "$loop_capture_ppm" \
      --playback-ppm "$loop_playback_ppm" --seconds "$loop_seconds" --markdown "$out.loop-rows" \
      > "$raw/ostrel_loop_drift.log" 2>&1
     echo $? > "$raw/ostrel_loop_drift.status") &
    loop_pid=$!
  fi
  if [ -x "$build/bench/soak/ostrel_drift" ]; then
    # Every offset at once, a playback and a capture card each.
    run ostrel_drift $((drift_seconds + 120)) "$build/bench/soak/ostrel_drift" --ppm "$drift_ppms" \
      --seconds "$drift_seconds" --markdown "$out.rows"
    check_status ostrel_drift "0 1"  # 1: a run skipped, lost, padded or repeated frames, shown in its rows
  fi
  [ -n "$loop_pid" ] || return
  wait "$loop_pid"
  status=$(cat "$raw/ostrel_loop_drift.status" 2>/dev/null || echo 1)
  finish_run ostrel_loop_drift "$loop_bound"
  cat "$out.loop-rows" >> "$out.rows" 2>/dev/null
  rm -f "$out.loop-rows"
  check_status ostrel_loop_drift "0 1"  # 1: chunks lost or doubled, shown in its rows
}

write_report() {
  {
    echo "# Ostrel figures"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
      "$(nproc) cores, $(uname -sr), $([ $quick = 1 ] && echo 'quick runs' || echo 'full runs')."
    echo
    echo "| figure | value | target | result |"
    echo "|---|---|---|---|"
    cat "$out.rows" 2>/dev/null
    if [ ${#notes[@]} -gt 0 ]; then
      echo
      for n in "${notes[@]}"; do echo "- $n"; done
    fi
    echo
    echo "Raw output of every program: \`$raw/\`."
  } > "$out"
  rm -f "$out.rows"
  cat "$out"
}

mkdir -p "$raw"
rm -f "$out.rows" "$out.loop-rows"
# The programs' scratch card directories go under the build directory.
export OSTREL_BUILD_DIR=$build
build_all
convert_figures
pcm_figures
latency_figures
soak_figures
low_latency_soak_figures
drift_figures
write_report
[ $problems -eq 0 ]
