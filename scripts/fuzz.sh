#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-fuzz), and runs each for FUZZ_SECONDS seconds on one core,
# starting from its corpus in tests/fuzz/corpus/<target>. What a run finds stays in
# build-fuzz/fuzz-work/<target>/; only inputs that reach code (edges, not hit counts) the corpus does
# not are merged back (libFuzzer's merge keeps the smallest input for each), smallest first, up to
# FUZZ_CORPUS_LIMIT files per target. A crash leaves its input in fuzz-work/<target>/artifacts/ and
# makes the script fail after the other targets have run.
#
# Variables: FUZZ_SECONDS (default 60), FUZZ_TARGETS (default all), FUZZ_DIR (default build-fuzz),
# FUZZ_CORPUS_LIMIT (default 200), FUZZ_CC/FUZZ_CXX (default clang-16/clang++-16), JOBS (build, default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
dir=${FUZZ_DIR:-build-fuzz}
targets=${FUZZ_TARGETS:-json_decode router options http_transport token_file request_limits}
limit=${FUZZ_CORPUS_LIMIT:-200}

# Longest input per target: enough for a few pipelined requests, a deep JSON body or a long line.
max_len() {
  case "$1" in
    http_transport) echo 8192 ;;
    json_decode | token_file | request_limits) echo 4096 ;;
    *) echo 1024 ;;
  esac
}

if [ ! -f "$dir/build.ninja" ]; then
  CC="${FUZZ_CC:-clang-16}" CXX="${FUZZ_CXX:-clang++-16}" cmake -S . -B "$dir" -G Ninja -DORV42_FUZZ=ON \
    -DORV42_SANITIZE=address,undefined -DORV42_BUILD_BENCH=OFF
fi
programs=()
for t in $targets; do programs+=("fuzz_$t"); done
cmake --build "$dir" -j "${JOBS:-1}" --target "${programs[@]}"

failed=()
for t in $targets; do
  corpus=tests/fuzz/corpus/$t
  work=$dir/fuzz-work/$t
  mkdir -p "$corpus" "$work/found" "$work/artifacts"
  options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len="$(max_len "$t")"
           -artifact_prefix="$work/artifacts/" -print_final_stats=1)
  if [ -f "tests/fuzz/$t.dict" ]; then options+=(-dict="tests/fuzz/$t.dict"); fi
  echo "== fuzz $t for ${seconds}s"
  # New inputs go to the first directory; the committed corpus is only read.
  status=0
  "$dir/tests/fuzz/fuzz_$t" "${options[@]}" "$work/found" "$corpus" > "$work/last-run.log" 2>&1 || status=$?
  grep -E 'INITED|DONE|stat::|ERROR|SUMMARY|invariant broken|Test unit written' "$work/last-run.log" || true
  if [ "$status" -ne 0 ]; then
    echo "!! fuzz $t failed (status $status): input in $work/artifacts/, output in $work/last-run.log"
    failed+=("$t")
    continue
  fi
  # Merge: a scratch copy of the corpus takes in what adds coverage; the additions then go to the
  # corpus, smallest first, while it has room.
  merge=$work/merge
  rm -rf "$merge" && mkdir -p "$merge"
  cp -rp "$corpus"/. "$merge"/
  "$dir/tests/fuzz/fuzz_$t" -merge=1 -use_counters=0 -timeout=25 -rss_limit_mb=2048 "$merge" "$work/found" > "$work/merge.log" 2>&1
  room=$((limit - $(find "$corpus" -type f | wc -l)))
  added=0
  while IFS= read -r file; do
    name=$(basename "$file")
    [ -e "$corpus/$name" ] && continue
    if [ "$room" -le 0 ]; then
      echo "   corpus of $t is full ($limit files): further inputs stay in $work/found"
      break
    fi
    cp "$file" "$corpus/$name"
    room=$((room - 1))
    added=$((added + 1))
  done < <(find "$merge" -type f -printf '%s %p\n' | sort -n | cut -d' ' -f2-)
  echo "   merged $added new inputs into $corpus"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failures in ${failed[*]}"
  exit 1
fi
