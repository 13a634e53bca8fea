#!/bin/sh
# SPDX-License-Identifier: MIT
# The nightly examples of a package, tried as a sysop follows them: the cron
# file's name and lines as cron reads them, its command run on a board from
# mkboard, the systemd units through systemd-analyze verify and their command
# run the same way, the logrotate file through logrotate. ROOT is where the
# package is (an unpacked .deb, or / when it is installed); the installed
# paths it names (/usr/..., the board /srv/board, the log /var/log/ixcore)
# are taken under ROOT and WORK instead.
set -u

root="${1:?usage: dist/check-nightly.sh ROOT WORK}"
work="${2:?usage: dist/check-nightly.sh ROOT WORK}"
examples="$root/usr/share/doc/ixcore/examples"
root="$(cd "$root" && pwd)"
mkdir -p "$work" && work="$(cd "$work" && pwd)" || exit 2

fail() {
    echo "check-nightly: $*" >&2
    exit 1
}

dated='^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [+-][0-9]\{4\} pack-nightly: '

# A command of an example, with the installed paths moved into the test's
# own places: the program under ROOT, the board and the log under WORK.
local_command() {
    printf '%s\n' "$1" | sed -e "s|^/usr/|$root/usr/|" -e "s| /srv/board| $work/board|" \
        -e "s| /var/log/ixcore/| $work/log/|"
}

# Runs a command line as cron or systemd would (sh -c, cron's PATH), with
# the wrapper pointed at the package's programs and a lock directory of ours.
run_line() {
    env -i HOME="$work" PATH=/usr/bin:/bin LANG=C IXCORE_BINDIR="$root/usr/bin" IXCORE_LOCK_DIR="$work/lock" \
        /bin/sh -c "$1"
}

# --- The cron file ------------------------------------------------------------------
cron="$examples/cron.d/ixcore-pack"
[ -f "$cron" ] || fail "no examples/cron.d/ixcore-pack"
name="${cron##*/}"
case "$name" in *.*) fail "the cron file's name $name has a dot: cron ignores it in /etc/cron.d" ;; esac
# Debian's cron reads in /etc/cron.d the names run-parts accepts.
if command -v run-parts > /dev/null 2>&1; then
    [ "$(run-parts --list "$(dirname "$cron")")" = "$cron" ] || fail "run-parts does not accept the name $name"
else
    printf '%s\n' "$name" | grep -qx '[A-Za-z0-9_-]*' || fail "the name $name breaks run-parts' rules"
fi
[ -z "$(find "$cron" -perm /022)" ] || fail "$name is writable by group or others: cron refuses it"
[ "$(tail -c 1 "$cron" | od -An -c | tr -d ' ')" = '\n' ] || fail "$name does not end with a newline: cron drops its last line"
jobs=0
while IFS= read -r line; do
    case "$line" in '' | '#'* | [A-Z]*=*) continue ;; esac
    set -f
    # shellcheck disable=SC2086
    set -- $line
    set +f
    [ $# -ge 7 ] || fail "the cron line has no user and command: $line"
    shift 6
    command="$*"
    program="$1"
    [ -x "$root$program" ] || fail "the cron line runs $program, which the package does not hold"
    jobs=$((jobs + 1))
done < "$cron"
[ "$jobs" -eq 1 ] || fail "$name holds $jobs jobs, not one"
case "$command" in *"--log /var/log/ixcore/"*) ;; *) fail "the cron line does not log to /var/log/ixcore: $command" ;; esac

# The cron line's command on a fresh board: quiet on success (cron mails
# nothing), its log dated before and after the program's own lines.
"$root/usr/bin/mkboard" --users 200 --forums 6 --members 800 --seed 29 "$work/board" > "$work/mkboard.txt" ||
    fail "mkboard failed: $(cat "$work/mkboard.txt")"
mkdir -p "$work/log" "$work/lock" && chmod 755 "$work/log" || exit 2
line="$(local_command "$command")"
run_line "$line" > "$work/cron.out" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "the cron line exited $code: $(cat "$work/cron.out" "$work/log/pack.log" 2> /dev/null | tail -n 5)"
[ ! -s "$work/cron.out" ] || fail "the cron line wrote on success (cron would mail it): $(cat "$work/cron.out")"
log="$work/log/pack.log"
head -n 1 "$log" | grep -q "${dated}start: packnet 30 in $work/board\$" || fail "the log does not start with a dated line: $(head -n 1 "$log")"
tail -n 1 "$log" | grep -q "${dated}end: packnet 30 in $work/board: exit 0 (done)\$" ||
    fail "the log does not end with a dated line and the exit code: $(tail -n 1 "$log")"
grep -q '^Number of records deleted: [1-9]' "$log" || fail "the log holds no report line of deletions: $(tail -n 3 "$log")"
! grep -q "$(printf '\033')" "$log" || fail "the log holds colour sequences"
"$root/usr/bin/ixcheck" "$work/board" > "$work/ixcheck.txt" || fail "the board after the nightly run: $(tail -n 3 "$work/ixcheck.txt")"
run_line "$line" > "$work/cron.out" 2>&1 || fail "the second night failed: $(tail -n 3 "$log")"
[ "$(grep -c "${dated}start: " "$log")" -eq 2 ] || fail "the second night's lines are not appended to the log"

# A board whose files cannot be opened: the dated start line comes before
# the program's stop, the end line after it.
mkdir -p "$work/bare" || exit 2
run_line "$(printf '%s\n' "$line" | sed "s| $work/board| $work/bare|; s| $work/log/pack.log| $work/log/bare.log|")" \
    > "$work/cron.out" 2>&1
code=$?
[ "$code" -eq 1 ] || fail "the cron line on a board without VELMOR.CNF exited $code, not 1"
head -n 1 "$work/log/bare.log" | grep -q "${dated}start: " || fail "a run that cannot open its files logs no dated line first"
grep -q "^Can't open VELMOR.CNF!" "$work/log/bare.log" || fail "the program's stop is not in the log: $(cat "$work/log/bare.log")"
tail -n 1 "$work/log/bare.log" | grep -q "${dated}end: .*exit 1 (a stop, said above)\$" ||
    fail "a run that cannot open its files logs no dated end line: $(tail -n 1 "$work/log/bare.log")"
grep -q "${dated}.*exit 1" "$work/cron.out" || fail "a failed run says nothing for cron to mail"

# The ways it fails say so, dated, with exit 1 (never the shell's 2).
lock="$(find "$work/lock" -type f -name '*_board.lock')"
[ -n "$lock" ] && [ "$(printf '%s\n' "$lock" | wc -l)" -eq 1 ] || fail "the runs left no one lock file for the board: $lock"
printf '%s\n' "$line" > "$work/line.sh"
flock "$lock" env -i PATH=/usr/bin:/bin IXCORE_BINDIR="$root/usr/bin" IXCORE_LOCK_DIR="$work/lock" \
    /bin/sh "$work/line.sh" > "$work/cron.out" 2>&1
code=$?
[ "$code" -eq 1 ] || fail "a run beside a running one exited $code, not 1"
grep -q "${dated}packnet 30 in .*another nightly pack of this board is still running" "$work/cron.out" ||
    fail "a run beside a running one did not say why on standard error: $(cat "$work/cron.out")"
for broken in "s| $work/log/| $work/nolog/|" "s| $work/board| $work/noboard|"; do
    run_line "$(printf '%s\n' "$line" | sed "$broken")" > "$work/cron.out" 2>&1
    code=$?
    [ "$code" -eq 1 ] || fail "the cron line with ($broken) exited $code, not 1"
    grep -q "$dated" "$work/cron.out" || fail "the cron line with ($broken) gave no dated reason: $(cat "$work/cron.out")"
done

# --- The systemd units ----------------------------------------------------------------
# What the README copies with one cp: the units, and nothing else.
[ "$(cd "$examples/systemd" && ls)" = "$(printf 'ixcore-pack.service\nixcore-pack.timer')" ] ||
    fail "examples/systemd holds more than the two units: $(ls "$examples/systemd")"
service="$examples/systemd/ixcore-pack.service"
timer="$examples/systemd/ixcore-pack.timer"
grep -q '^LogsDirectory=ixcore$' "$service" || fail "the service makes no /var/log/ixcore (LogsDirectory=)"
grep '^SuccessExitStatus=' "$service" | grep -w 143 | grep -w SIGTERM | grep -w 129 | grep -qw 130 ||
    fail "the service counts a stop by signal as failure (SuccessExitStatus=)"
! grep -q '^Standard\(Output\|Error\)=' "$service" || fail "the service does not log to the journal by default"
exec_line="$(sed -n 's/^ExecStart=//p' "$service")"
[ -x "$root${exec_line%% *}" ] || fail "the service runs ${exec_line%% *}, which the package does not hold"
mkdir -p "$work/units"
sed "s|^ExecStart=/usr/|ExecStart=$root/usr/|" "$service" > "$work/units/ixcore-pack.service"
cp "$timer" "$work/units/"
if command -v systemd-analyze > /dev/null 2>&1; then
    (cd "$work/units" && systemd-analyze verify --man=no ./ixcore-pack.service ./ixcore-pack.timer) > "$work/verify.txt" 2>&1 ||
        fail "systemd-analyze verify: $(cat "$work/verify.txt")"
    [ ! -s "$work/verify.txt" ] || fail "systemd-analyze verify warns: $(cat "$work/verify.txt")"
else
    echo "check-nightly: no systemd-analyze here: the units' syntax is not verified"
fi
run_line "$(local_command "$exec_line")" > "$work/unit.out" 2> "$work/unit.err" ||
    fail "the service's command failed: $(tail -n 3 "$work/unit.out" "$work/unit.err")"
head -n 1 "$work/unit.out" | grep -q "${dated}start: " || fail "the service's journal does not start with a dated line"
tail -n 1 "$work/unit.out" | grep -q "${dated}end: .*exit 0 (done)\$" || fail "the service's journal does not end dated"

# --- The logrotate file ----------------------------------------------------------------
rotate="$examples/logrotate.d/ixcore-pack"
grep -q '^/var/log/ixcore/pack.log ' "$rotate" || fail "the logrotate file is not about /var/log/ixcore/pack.log"
command -v logrotate > /dev/null 2>&1 || command -v /usr/sbin/logrotate > /dev/null 2>&1 ||
    fail "logrotate is missing (make deps installs it)"
logrotate="$(command -v logrotate || echo /usr/sbin/logrotate)"
user="$(id -un)"
group="$(id -gn)"
sed -e "s|^/var/log/ixcore/|$work/log/|" -e "s/ board board/ $user $group/" "$rotate" > "$work/logrotate.conf"
chmod 644 "$work/logrotate.conf"
"$logrotate" -d -s "$work/logrotate.state" "$work/logrotate.conf" > "$work/logrotate.txt" 2>&1 ||
    fail "logrotate -d: $(cat "$work/logrotate.txt")"
! grep -qi 'error' "$work/logrotate.txt" || fail "logrotate -d: $(grep -i error "$work/logrotate.txt")"
"$logrotate" -f -s "$work/logrotate.state" "$work/logrotate.conf" > "$work/logrotate.txt" 2>&1 ||
    fail "logrotate -f: $(cat "$work/logrotate.txt")"
[ -s "$work/log/pack.log.1" ] || fail "logrotate -f did not rotate the log"
run_line "$line" > "$work/cron.out" 2>&1 || fail "the night after the rotation failed: $(cat "$work/cron.out")"
head -n 1 "$work/log/pack.log" | grep -q "${dated}start: " || fail "the night after the rotation did not start a new log"

echo "check-nightly: the cron line and the service's command packed a fresh board, dated and locked;" \
    "units and logrotate file accepted"
