#!/usr/bin/env bash
# Builds every fuzz target with clang and runs them all at once, one process
# (one core) each, for MINUTES minutes, then reports per target the executions,
# the coverage reached and the findings.
# Usage: fuzz/run.sh MINUTES [build-dir]
# The corpus of each target lives in BUILD/corpus/TARGET and grows from run to
# run; a new corpus starts from slices of the sample streams. Logs go to
# BUILD/logs/TARGET.log, findings (crash-*, timeout-*, leak-*, oom-*) to
# BUILD/findings/TARGET/. The exit status is 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]] || [ "$1" -eq 0 ]; then
  echo "usage: fuzz/run.sh MINUTES [build-dir]" >&2
  exit 2
fi
minutes=$1
build=${2:-build-fuzz}
targets=(ProgramStreamFuzz SystemStreamFuzz StreamHeaderFuzz GraphFuzz TimingFuzz StreamFileWriterFuzz SurveyFuzz)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DMPEGSPLIT_WERROR=ON \
      -DMPEGSPLIT_BUILD_FUZZ=ON -DMPEGSPLIT_BUILD_TESTS=OFF -DMPEGSPLIT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target "${targets[@]}"

samples=(tests/samples/*.vob tests/samples/*.mpg)
pids=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
    if [ "$t" = GraphFuzz ] || [ "$t" = TimingFuzz ] || [ "$t" = SurveyFuzz ]; then
      python3 fuzz/make_corpus.py --graph "$corpus" "${samples[@]}"
    elif [ "$t" = StreamHeaderFuzz ]; then
      python3 fuzz/make_corpus.py --raw "$corpus" "${samples[@]}"
    else
      python3 fuzz/make_corpus.py "$corpus" "${samples[@]}"
    fi
  fi
  mkdir -p "$build/logs" "$build/findings/$t"
  # The graph target runs threads and a whole stream per input: it gets a
  # longer time-out and smaller inputs.
  extra=()
  if [ "$t" = GraphFuzz ]; then
    extra=(-timeout=60 -max_len=65536 -rss_limit_mb=4096)
  else
    extra=(-timeout=20 -max_len=131072)
  fi
  "$build/fuzz/$t" -max_total_time=$((minutes * 60)) -print_final_stats=1 \
      -artifact_prefix="$build/findings/$t/" "${extra[@]}" "$corpus" \
      >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

found=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  log=$build/logs/$t.log
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -oE '(#[0-9]+).*cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  corpus_size=$(ls "$build/corpus/$t" | wc -l)
  findings=$(ls "$build/findings/$t" | wc -l)
  echo "$t: ${runs:-?} executions, ${cov:-no coverage line}, corpus $corpus_size inputs, $findings findings (exit $status)"
  if [ "$findings" -gt 0 ] || [ "$status" -ne 0 ]; then
    found=1
    ls "$build/findings/$t" | sed 's/^/  /'
  fi
done
exit $found
