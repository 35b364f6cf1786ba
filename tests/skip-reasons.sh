#!/bin/sh
# Prints, after ctest's summary, why each skipped test was skipped: the
# reason GoogleTest wrote in the test's output, which ctest keeps in its log
# but does not show for a skipped test. Usage: skip-reasons.sh LastTest.log
log=${1:?usage: skip-reasons.sh LOG}
[ -r "$log" ] || exit 0
awk '
  / Skipped$/ { reason = ""; taking = 1; next }
  taking && /^\[  SKIPPED \] / {
    name = $4
    printf "skipped: %s: %s\n", name, (reason == "" ? "(no reason given)" : reason)
    taking = 0
    next
  }
  taking && NF { reason = (reason == "" ? $0 : reason "; " $0) }
' "$log"
