#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The liborvo demo, on loopback only: orvo-echo on a free port and a local socket, several clients
# whose every echo is checked, one client left idle until the daemon drops it and a slow one it
# keeps, orvo-run with two commands at a time and one command over its time-out, and a clean stop
# with SIGTERM; then orvo-echo-cpp, the same daemon written against the C++ interface, and
# orvo-echo-co, written as coroutines, each under the same kind of load.
# Usage: demo.sh BINDIR [EMULATOR ARGS...] (the directory holding orvo-echo, orvo-echo-cpp,
# orvo-echo-co, orvo-echo-client and orvo-run; a cross build names the emulator that runs them,
# such as qemu-arm -L /usr/TRIPLE).
# ORVO_DEMO_NO_CXX, when set, says why the C++ daemons were not built, and their part is skipped.
# Exits 0 only when everything matched; every step is bounded in time.
set -u

bin=${1:?usage: demo.sh BINDIR [EMULATOR ARGS...]}
shift
run=("$@")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvo-demo.XXXXXX") || exit 1
echo_pid=
cpp_pid=
passed=0
failed=0

cleanup() {
	[ -n "$echo_pid" ] && kill -KILL "$echo_pid" 2>/dev/null
	[ -n "$cpp_pid" ] && kill -KILL "$cpp_pid" 2>/dev/null
	rm -rf "$tmp"
}
trap cleanup EXIT

check() { # description, then a command that succeeds when the check holds
	local what=$1
	shift
	if "$@"; then
		passed=$((passed + 1))
		printf '  ok    %s\n' "$what"
	else
		failed=$((failed + 1))
		printf '  FAIL  %s\n' "$what"
	fi
}

# Waits up to $2 tenths of a second for command $1... to succeed.
wait_for() {
	local tries=$1
	shift
	while ! "$@"; do
		tries=$((tries - 1))
		[ "$tries" -gt 0 ] || return 1
		sleep 0.1
	done
}

count() { grep -c -- "$1" "$2"; }

# Starts daemon $2 on a free port of 127.0.0.1 and on the local socket $3, its log in $4, keeps its
# pid in the variable named $1 (for the clean-up) and sets port; ends the demo with the log when
# the daemon does not report its sockets within 5 s.
start_daemon() {
	"${run[@]}" "$bin/$2" -l 127.0.0.1 -p 0 -u "$3" -i 1500 -m 16 2>"$4" &
	printf -v "$1" %s "$!"
	if ! wait_for 50 grep -q "^$2: listening on local" "$4"; then
		echo "$2 did not start:"
		cat "$4"
		exit 1
	fi
	port=$(sed -n "s/^$2: listening on tcp 127\\.0\\.0\\.1 port \\([0-9][0-9]*\\)\$/\\1/p" "$4")
}

# Sends SIGTERM to daemon $1 and sets status to its exit status, or to timeout after 10 s.
terminate() {
	kill -TERM "$1"
	if wait_for 100 eval '! kill -0 "$1" 2>/dev/null'; then
		wait "$1"
		status=$?
	else
		kill -KILL "$1"
		wait "$1"
		status=timeout
	fi
}

echo "== orvo-echo: listening on 127.0.0.1 (port 0: any free one) and on a local socket"
start_daemon echo_pid orvo-echo "$tmp/echo.sock" "$tmp/echo.log"
grep '^orvo-echo: listening' "$tmp/echo.log"

echo "== four TCP clients and one local client at the same time, 200 lines each"
clients=(tcp-1 tcp-2 tcp-3 tcp-4 local-1)
pids=()
for name in "${clients[@]}"; do
	if [ "${name%-*}" = local ]; then
		where=(-u "$tmp/echo.sock")
	else
		where=(127.0.0.1 "$port")
	fi
	timeout 30 "${run[@]}" "$bin/orvo-echo-client" -t 20000 -n 200 -N "$name" "${where[@]}" >"$tmp/$name.out" 2>&1 &
	pids+=($!)
done
for i in "${!clients[@]}"; do
	wait "${pids[$i]}"
	status=$?
	cat "$tmp/${clients[$i]}.out"
	check "${clients[$i]}: every echo matched" [ "$status" -eq 0 ]
done

echo "== one client that sends 2000 lines and shuts down its sending side: the last echoes still arrive"
timeout 30 "${run[@]}" "$bin/orvo-echo-client" -t 20000 -n 2000 -s -e -N half-close 127.0.0.1 "$port" >"$tmp/half.out" 2>&1
status=$?
cat "$tmp/half.out"
check "half-closing client got every echo, then the close" [ "$status" -eq 0 ]

echo "== one client that goes quiet: the daemon drops it after its 1500 ms idle time-out"
timeout 30 "${run[@]}" "$bin/orvo-echo-client" -t 8000 -n 1 -e -N idle 127.0.0.1 "$port" >"$tmp/idle.out" 2>&1
status=$?
cat "$tmp/idle.out"
check "idle client dropped by the daemon" [ "$status" -eq 0 ]

echo "== one client that is slow but never quiet for 1500 ms: it stays connected for longer than that"
timeout 30 "${run[@]}" "$bin/orvo-echo-client" -t 8000 -n 4 -p 700 -N steady 127.0.0.1 "$port" >"$tmp/steady.out" 2>&1
status=$?
cat "$tmp/steady.out"
check "slow client kept past the idle time-out" [ "$status" -eq 0 ]

echo "== orvo-run -j 2 -t 500 -k 500: four commands, one of them over its time-out"
start=$(date +%s%N)
timeout 30 "${run[@]}" "$bin/orvo-run" -j 2 -t 500 -k 500 -- true ::: sh -c 'exit 3' ::: sleep 10 ::: sleep 0.2 \
	>"$tmp/run.out" 2>"$tmp/run.err"
status=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
cat "$tmp/run.out" "$tmp/run.err"
check "orvo-run exits 1 because not every command succeeded" [ "$status" -eq 1 ]
check "one line per command" [ "$(grep -c '^\[[1-4]\] pid [0-9]' "$tmp/run.out")" -eq 4 ]
check "true exited 0" grep -q '^\[1\] pid [0-9]* exit 0, [0-9]* ms: true$' "$tmp/run.out"
check "sh -c 'exit 3' exited 3" grep -q '^\[2\] pid [0-9]* exit 3, [0-9]* ms: sh -c exit 3$' "$tmp/run.out"
check "sleep 10 timed out and ended by SIGTERM" \
	grep -q '^\[3\] pid [0-9]* timed out, signal 15 ([^)]*), [0-9]* ms: sleep 10$' "$tmp/run.out"
check "sleep 0.2 exited 0" grep -q '^\[4\] pid [0-9]* exit 0, [0-9]* ms: sleep 0.2$' "$tmp/run.out"
check "orvo-run took less than 5 s ($elapsed ms)" [ "$elapsed" -lt 5000 ]

echo "== SIGTERM to orvo-echo"
terminate "$echo_pid"
echo_pid=
check "orvo-echo stopped within 10 s and exited 0 (status $status)" [ "$status" = 0 ]
check "orvo-echo logged 8 connections" [ "$(count ' connected (' "$tmp/echo.log")" -eq 8 ]
check "orvo-echo logged 7 clients closing" [ "$(count ': closed by peer, closing' "$tmp/echo.log")" -eq 7 ]
check "orvo-echo logged 1 idle time-out" [ "$(count ': idle time-out, closing' "$tmp/echo.log")" -eq 1 ]
check "orvo-echo logged its clean stop" grep -q 'orvo-echo: stopped$' "$tmp/echo.log"
check "orvo-echo removed its local socket" [ ! -e "$tmp/echo.sock" ]

echo "== orvo-echo's log ($(count 'not implemented!$' "$tmp/echo.log") notices of the descriptor stream left out)"
grep -v 'not implemented!$' "$tmp/echo.log"

# The C++ daemons, one after the other, under the same load: a short name ("cpp", "co") for their
# clients and files.
cxx_daemon() {
	local daemon=$1 short=$2
	echo "== $daemon: two TCP clients, a local one and a half-closing one at once, then an idle one"
	start_daemon cpp_pid "$daemon" "$tmp/$short.sock" "$tmp/$short.log"
	clients=("$short-tcp-1" "$short-tcp-2" "$short-local" "$short-half-close" "$short-idle")
	client_args=("-n 200" "-n 200" "-n 200" "-n 2000 -s -e" "-n 1 -e")
	pids=()
	for i in "${!clients[@]}"; do
		where=(127.0.0.1 "$port")
		[ "${clients[$i]}" = "$short-local" ] && where=(-u "$tmp/$short.sock")
		[ "${clients[$i]}" = "$short-idle" ] && wait "${pids[@]}" # alone, so that only it goes quiet
		# shellcheck disable=SC2086 # the arguments of each client are words
		timeout 30 "${run[@]}" "$bin/orvo-echo-client" -t 20000 ${client_args[$i]} -N "${clients[$i]}" "${where[@]}" \
			>"$tmp/${clients[$i]}.out" 2>&1 &
		pids+=($!)
	done
	for i in "${!clients[@]}"; do
		wait "${pids[$i]}"
		status=$?
		cat "$tmp/${clients[$i]}.out"
		check "${clients[$i]}: every echo matched (and the close, where expected)" [ "$status" -eq 0 ]
	done
	terminate "$cpp_pid"
	cpp_pid=
	check "$daemon stopped on SIGTERM and exited 0 (status $status)" [ "$status" = 0 ]
	check "$daemon logged 5 connections" [ "$(count ' connected (' "$tmp/$short.log")" -eq 5 ]
	check "$daemon logged 4 clients closing" [ "$(count ': closed by peer, closing' "$tmp/$short.log")" -eq 4 ]
	check "$daemon logged 1 idle time-out" [ "$(count ': idle time-out, closing' "$tmp/$short.log")" -eq 1 ]
	check "$daemon logged its clean stop and removed its socket" \
		eval "grep -q '$daemon: stopped\$' '$tmp/$short.log' && [ ! -e '$tmp/$short.sock' ]"
	grep -v 'not implemented!$' "$tmp/$short.log" | grep -v ': client .* connected (\|: closed by peer, closing'
}

if [ -z "${ORVO_DEMO_NO_CXX:-}" ]; then
	cxx_daemon orvo-echo-cpp cpp
	cxx_daemon orvo-echo-co co
else
	echo "== orvo-echo-cpp and orvo-echo-co (C++): skipped, $ORVO_DEMO_NO_CXX"
fi

echo "== summary: $passed checks passed, $failed failed"
if [ "$failed" -ne 0 ]; then
	echo "demo: FAIL"
	exit 1
fi
echo "demo: PASS"
