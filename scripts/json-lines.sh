# Sourced by the scripts that drive the agent over JSON lines. The caller sets work (its
# folder, with the agent's stdout in $work/out), pid (the agent's process), agent (how
# errors name it) and defines fail.

# Waits until a line of the agent's output matches the pattern (fixed string).
await() {
  local what=$1 limit=${2:-60}
  for ((i = 0; i < limit * 5; i++)); do
    grep -qF -- "$what" "$work/out" && return 0
    kill -0 "$pid" 2>/dev/null || fail "$agent ended before answering: $what"
    sleep 0.2
  done
  fail "no answer within ${limit}s: $what"
}
