# Sourced by the CI scripts: stage_done <stage> prints the wall time and the
# CPU time (user+sys of every process the stage waited for) since the last
# stage, as "time: <mode> <stage> <wall> s cpu <cpu> s"; with
# REDEZUR_CI_TIMES=<file> the line is appended there too (scripts/ci-time.sh).
# The CPU figure is what a 2-core machine has to fit, whatever the load here.
stage_times=$(mktemp)
trap 'rm -f "$stage_times"' EXIT
# Sets stage_cpu_now. `times` must run in this shell, not in a $(...)
# subshell, which would count only its own children.
stage_cpu() {
  times >"$stage_times"
  stage_cpu_now=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) {
    split($i, p, /[ms]/); n += p[1] * 60 + p[2] } print n }' "$stage_times")
}
stage_start=$(date +%s.%N)
stage_cpu
stage_cpu_start=$stage_cpu_now
stage_done() {
  local now cpu line
  now=$(date +%s.%N)
  stage_cpu
  cpu=$stage_cpu_now
  line=$(printf 'time: %-7s %-9s %7.1f s  cpu %7.1f s' "${stage_mode:-ci}" "$1" \
    "$(echo "$now - $stage_start" | bc)" "$(echo "$cpu - $stage_cpu_start" | bc)")
  echo "$line"
  [ -z "${REDEZUR_CI_TIMES:-}" ] || echo "$line" >>"$REDEZUR_CI_TIMES"
  stage_start=$now
  stage_cpu_start=$cpu
}
