# Starting a Windows program under Wine, and starting it again when Wine
# failed to start it. Every script that runs Windows programs goes through
# wine_start (cmake/wine-run.sh, the lane's steps, the MSI check, the
# driver's installation, the measuring scripts).
# Usage: . scripts/lib/wine-start.sh (scripts/lib/wine.sh sources it)
#
# Now and then (about one start in two thousand; more of them on a machine
# with few cores, where the lane starts more programs side by side) Wine
# gives up on a new process before any of its code ran: the loader cannot
# lay out the process's address space and exits with status 1, the same
# status a program gives for a failure of its own. It says why, in one of
# two forms:
#   - the process itself, on standard error:
#       err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018
#     shown only while the err class of Wine's "virtual" channel is on,
#     which wine_start turns on (WINEDEBUG=-all hides it otherwise);
#   - a program named without its folder (reg, regsvr32, msiexec, sc, a
#     32-bit .exe under the 64-bit loader) is started through Wine's
#     start.exe, whose start of it failed that way (ERROR_INTERNAL_ERROR);
#     start.exe says so on standard output, the program's process (the
#     line above) on standard error:
#       Application could not be started, or no application associated with the specified file.
#       ShellExecuteEx failed: Internal error.
# Only these are a failed start. A missing program ("File not found",
# "failed to open ...: c0000135") fails the same way each time, and any
# other status is the program's own: both count as they are.

# wine_start OUT ERR COMMAND [ARG...]
# Runs COMMAND (the Wine loader and its arguments, or the loader behind
# timeout, strace, env ...) with standard input from /dev/null, standard
# output in the file OUT and standard error in the file ERR. A failed start
# is said on standard error, with Wine's words, and COMMAND runs again, up
# to WINE_START_TRIES times in all (default 4), a moment apart. The status
# is COMMAND's, of its last run; 125 when Wine started the program in none
# of the tries (it has no status of its own then). OUT and ERR hold the
# last run's output.
wine_start() {
  local out=$1 err=$2 tries=${WINE_START_TRIES:-4} try=1 status why
  shift 2
  while :; do
    WINEDEBUG=${WINEDEBUG:+$WINEDEBUG,}err+virtual "$@" >"$out" 2>"$err" </dev/null
    status=$?
    [ "$status" -eq 1 ] || return "$status"
    why=$(wine_start_failure "$out" "$err") || return "$status"
    if [ "$try" -ge "$tries" ]; then
      echo "wine-start: Wine did not start $(wine_start_name "$@") in $tries tries: $why" >&2
      return 125
    fi
    echo "wine-start: Wine did not start $(wine_start_name "$@") (try $try of $tries): $why; starting it again" >&2
    try=$((try + 1))
    sleep 0.5
  done
}

# What Wine said about a start it failed, from the run's standard output
# (the file OUT; start.exe writes its words there) and error (ERR): the run
# wrote nothing but Wine's words for a failed start, so none of the
# program's own code ran. False otherwise.
# Usage: wine_start_failure OUT ERR
wine_start_failure() {
  local said
  said=$(cat "$1" "$2" | tr -d '\r' | sed '/^$/d')
  [ -n "$said" ] || return 1
  grep -q -v -E \
    -e '^([0-9a-f]+:)?err:virtual:[^ ]* wine: failed to ' \
    -e '^Application could not be started, or no application associated with the specified file\.$' \
    -e '^ShellExecuteEx failed: Internal error\.$' <<<"$said" && return 1
  # start.exe's first line alone does not say why.
  grep -q -E -e 'err:virtual:' -e '^ShellExecuteEx failed: Internal error' <<<"$said" || return 1
  printf '%s\n' "$said" | paste -s -d '|' | sed 's/|/ | /g'
}

# The Windows program in COMMAND [ARG...], for messages: the word after the
# Wine loader, or the first word when there is no loader in it.
wine_start_name() {
  local a seen=0
  for a in "$@"; do
    if [ "$seen" = 1 ]; then printf '%s' "$a"; return; fi
    case $a in */wine|*/wine64|wine|wine64) seen=1 ;; esac
  done
  printf '%s' "$1"
}
