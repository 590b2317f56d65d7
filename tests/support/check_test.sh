#!/usr/bin/env bash
# The shell tests' checks: a failed check fails the test at its end, with
# the failed checks named last; and the checks of a copy in the driver's
# table tell a copy that ran from one with a problem line, on the right
# host, by its whole ID, with and without cycles.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/support/check.sh
source "$HERE/check.sh"

said="$(bash -c "source '$HERE/check.sh'; check first true; check second false; check third true; check_summary unit" 2>&1)"
status=$?
check "a failed check fails the test, counted and named last" \
    test "$status-$said" = "1-ok: first
FAILED: second
ok: third
unit: 2 passed, 1 failed
FAILED:
  second"
said="$(bash -c "source '$HERE/check.sh'; check only true; check_summary" 2>&1)"
status=$?
check "passing checks pass the test" test "$status-$said" = "0-ok: only
1 passed, 0 failed"

table='copy program  ID                  loops   loops/s  host         1st-sign lock-share handovers  counters
1    TarvelD  DOSIDLE                 0       0.0  here                -       0.00         0
2    TarvelO  OS2BAD               2226    2175.5  here                -       1.39         2
     copy 2 (TarvelO OS2BAD): exited during the test with exit code 3
3    TarvelD  DOSFAR                 12      11.0  pc07                -       0.01         1
     copy 3 (TarvelD DOSFAR on pc07): host pc07 cannot be reached
4    TarvelD  DOSGOOD               984     875.3  pc07                -       0.61         3
all                                3222    3061.8                      -                    6'
# Cases: the check and its arguments after the table | its status
while IFS='|' read -r call want; do
    read -ra args <<<"$call"
    "${args[0]}" "$table" "${args[@]:1}"
    check "$call: status $want" test "$?" = "$want"
done <<'CASES'
ran_clean TarvelD DOSIDLE|0
ran_clean TarvelD DOSIDLE here|0
ran_cycling TarvelD DOSIDLE|1
ran_clean TarvelO OS2BAD|1
ran_clean TarvelD DOSFAR pc07|1
ran_clean TarvelD DOSGOOD pc07|0
ran_clean TarvelD DOSGOOD here|1
ran_cycling TarvelD DOSGOOD|0
ran_clean TarvelD DOS|1
ran_clean TarvelO DOSGOOD|1
CASES
check_summary
