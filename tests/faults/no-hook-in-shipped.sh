#!/bin/sh
# The shipped program holds no trace of the fault points: the name of their
# environment variables (HANDOVER_FAULT, HANDOVER_FAULT_TRACE) is in it
# neither as ASCII nor as UTF-16, the form the program would ask Windows for.
# The test-only build, given as the second file, must hold it, or this check
# would prove nothing.
#   no-hook-in-shipped.sh handover.exe [handover_faults.exe]
set -eu
name=HANDOVER_FAULT
utf16=$(printf '%s' "$name" | sed 's/./&\\x00/g')
holds() { # file -> true when the name is in it in either form
    LC_ALL=C grep -q -a -e "$name" "$1" || LC_ALL=C grep -q -a -P "$utf16" "$1"
}
if holds "$1"; then
    echo "FAIL: $1 holds the fault points' variable $name"
    exit 1
fi
if [ $# -ge 2 ] && ! holds "$2"; then
    echo "FAIL: $2 does not hold $name: the check cannot see the hook"
    exit 1
fi
echo "no fault point in $1"
