# Measuring helpers for bench/run, and for any bench/dns_bench that wants
# rows in the same table: source this file, then call measure.
#
#   measure NAME INPUT_BYTES TARGET -- COMMAND [ARGS...]
#
# Runs COMMAND once under /usr/bin/time, which warms the page cache and
# gives the peak resident set size, then $RUNS times timed by the shell
# (wall, user and system time at millisecond resolution). Standard output
# goes to /dev/null. Prints one Markdown table row:
#   | name | wall (median) | CPU user+sys (median) | peak RSS (max) | RSS / input | target |
# and sets MEASURED_WALL (seconds, median) and MEASURED_BEST (seconds, the
# fastest run) for the caller. When MEASURE_FRESH names a file, it is removed
# before every run, outside the timing, so that each run writes it anew. A
# command that
# exits non-zero gives a row that says so, with the first line it printed on
# standard error, and MEASURED_WALL empty.

RUNS=${RUNS:-5}

median() {
  sort -g | awk '{v[NR] = $1} END {if (NR == 0) exit; if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# seconds -> "123 ms" / "1.23 s"
fmt_seconds() {
  awk -v s="$1" 'BEGIN {if (s < 1) printf "%.0f ms", s * 1000; else printf "%.2f s", s}'
}

measure() {
  local name=$1 input_bytes=$2 target=$3
  shift 3
  [ "$1" = "--" ] && shift
  local tmp
  tmp=$(mktemp -d)
  MEASURED_WALL=""
  MEASURED_BEST=""
  MEASURED_CPU=""
  MEASURED_ROW=""
  local code=0
  [ -n "${MEASURE_FRESH:-}" ] && rm -f "$MEASURE_FRESH"
  /usr/bin/time -f '%M' -o "$tmp/rss" "$@" >/dev/null 2>"$tmp/err" || code=$?
  if [ "$code" -ne 0 ]; then
    local first
    first=$(head -n 1 "$tmp/err" | tr '|' '/' | cut -c1-80)
    MEASURED_ROW=$(printf '| %s | failed (exit %d: %s) | | | | %s |' "$name" "$code" "$first" "$target")
    rm -rf "$tmp"
    return 0
  fi
  local TIMEFORMAT='%3R %3U %3S' i
  for ((i = 0; i < RUNS; i++)); do
    [ -n "${MEASURE_FRESH:-}" ] && rm -f "$MEASURE_FRESH"
    { time "$@" >/dev/null 2>/dev/null; } 2>>"$tmp/times"
  done
  local wall cpu rss_kib
  wall=$(awk '{print $1}' "$tmp/times" | median)
  cpu=$(awk '{print $2 + $3}' "$tmp/times" | median)
  rss_kib=$(tail -n 1 "$tmp/rss")
  MEASURED_WALL=$wall
  MEASURED_BEST=$(awk '{print $1}' "$tmp/times" | sort -g | head -n 1)
  MEASURED_CPU=$cpu
  local ratio=""
  if [ "$input_bytes" -gt 0 ]; then
    ratio=$(awk -v r="$rss_kib" -v b="$input_bytes" 'BEGIN {printf "%.2f×", r * 1024 / b}')
  fi
  MEASURED_ROW=$(printf '| %s | %s | %s | %s MiB | %s | %s |' "$name" "$(fmt_seconds "$wall")" "$(fmt_seconds "$cpu")" \
    "$(awk -v r="$rss_kib" 'BEGIN {printf "%.1f", r / 1024}')" "$ratio" "$target")
  rm -rf "$tmp"
}

# Two builds of one command, their runs interleaved so that both meet the
# same load: after a warm-up run of each, $RUNS rounds of one run of each,
# the order alternating from round to round.
#
#   measure_pair NAME -- OLD_COMMAND... -- NEW_COMMAND...
#
# Prints one Markdown row: | name | old wall | new wall | new / old | and sets
# PAIR_OLD, PAIR_NEW (median wall seconds) and PAIR_RATIO. MEASURE_FRESH is
# removed before every run, as for measure. A command that fails gives a row
# that says so.
measure_pair() {
  local name=$1
  shift 2
  local old=() new=()
  while [ "$1" != "--" ]; do
    old+=("$1")
    shift
  done
  shift
  new=("$@")
  local tmp code=0 i
  tmp=$(mktemp -d)
  PAIR_OLD="" PAIR_NEW="" PAIR_RATIO="" MEASURED_ROW=""
  # The command of build $1, old or new.
  pair_run() { if [ "$1" = old ]; then "${old[@]}"; else "${new[@]}"; fi; }
  for which in old new; do
    [ -n "${MEASURE_FRESH:-}" ] && rm -f "$MEASURE_FRESH"
    pair_run "$which" >/dev/null 2>"$tmp/err" || code=$?
    if [ "$code" -ne 0 ]; then
      MEASURED_ROW=$(printf '| %s | failed (%s build, exit %d: %s) | | |' "$name" "$which" "$code" \
        "$(head -n 1 "$tmp/err" | tr '|' '/' | cut -c1-80)")
      rm -rf "$tmp"
      return 0
    fi
  done
  local TIMEFORMAT='%3R'
  for ((i = 0; i < RUNS; i++)); do
    local order=(old new)
    ((i % 2)) && order=(new old)
    for which in "${order[@]}"; do
      [ -n "${MEASURE_FRESH:-}" ] && rm -f "$MEASURE_FRESH"
      { time pair_run "$which" >/dev/null 2>/dev/null; } 2>>"$tmp/$which"
    done
  done
  PAIR_OLD=$(median <"$tmp/old")
  PAIR_NEW=$(median <"$tmp/new")
  PAIR_RATIO=$(awk -v o="$PAIR_OLD" -v n="$PAIR_NEW" 'BEGIN {printf "%.2f", n / o}')
  MEASURED_ROW=$(printf '| %s | %s | %s | %s× |' "$name" "$(fmt_seconds "$PAIR_OLD")" "$(fmt_seconds "$PAIR_NEW")" "$PAIR_RATIO")
  rm -rf "$tmp"
}
