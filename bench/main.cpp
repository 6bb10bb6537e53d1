// SPDX-License-Identifier: ISC
// Benchmark driver: runs every workload for every implementation in one process, interleaved over
// several rounds, and prints one table of medians with the ratio to liborvo.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <linux/perf_event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "support/child.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

using namespace bench;

namespace
{

// ---- options ----

int rounds = 9; // measured rounds; one more, unmeasured, counts calls and allocations
long active_transfers = 20000;
long stream_round_bytes = 32L << 20;
long daemon_messages = 50000;
long rearm_count = 200000;
uint64_t burst_fires = 200000;
bool quick = false;

// ---- system calls, counted by the kernel's syscall tracepoints for this process only ----

struct SyscallCounter {
	int group = -1, waits = -1, pwaits = -1;
	bool ok = false;

	static long tracepoint_id(const char *name)
	{
		char path[256];
		snprintf(path, sizeof path, "/sys/kernel/tracing/events/%s/id", name);
		FILE *f = fopen(path, "r");
		if (!f) {
			snprintf(path, sizeof path, "/sys/kernel/debug/tracing/events/%s/id", name);
			f = fopen(path, "r");
		}
		if (!f)
			return -1;
		long id = -1;
		if (fscanf(f, "%ld", &id) != 1)
			id = -1;
		fclose(f);
		return id;
	}

	static int open_one(long id, int group_fd)
	{
		perf_event_attr a{};
		a.type = PERF_TYPE_TRACEPOINT;
		a.size = sizeof a;
		a.config = uint64_t(id);
		a.disabled = group_fd < 0;
		a.read_format = PERF_FORMAT_GROUP;
		return int(syscall(SYS_perf_event_open, &a, 0, -1, group_fd, PERF_FLAG_FD_CLOEXEC));
	}

	void open()
	{
		const long all = tracepoint_id("raw_syscalls/sys_enter");
		const long w = tracepoint_id("syscalls/sys_enter_epoll_wait");
		const long pw = tracepoint_id("syscalls/sys_enter_epoll_pwait");
		if (all < 0 || w < 0 || pw < 0)
			return;
		group = open_one(all, -1);
		if (group < 0)
			return;
		waits = open_one(w, group);
		pwaits = open_one(pw, group);
		ok = waits >= 0 && pwaits >= 0;
	}

	void start()
	{
		if (!ok)
			return;
		ioctl(group, PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP);
		ioctl(group, PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP);
	}

	// Returns {all system calls, epoll waits}; the disabling ioctl itself is taken off.
	void stop(double &calls, double &wait_calls)
	{
		calls = wait_calls = -1;
		if (!ok)
			return;
		ioctl(group, PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP);
		uint64_t v[4] = {};
		if (read(group, v, sizeof v) < 0)
			return;
		calls = double(v[1]) - 1;
		wait_calls = double(v[2] + v[3]);
	}
};

SyscallCounter sys_count;

// ---- user-space instructions, when the program runs under callgrind (bench/run --instructions) ----

// Callgrind collects only between these two calls (it is started with --collect-atstart=no); each
// end writes one dump labelled "row;implementation;operations". Outside valgrind they do nothing.
void instructions_begin()
{
#ifdef CALLGRIND_TOGGLE_COLLECT
	CALLGRIND_TOGGLE_COLLECT;
#endif
}

// The label is "row;implementation;unit;operations", and where a second figure is wanted from the
// same count, ";unit;operations" once more.
void instructions_end(const char *row, const char *impl, const char *unit, double ops,
                      const char *unit2 = nullptr, double ops2 = 0)
{
#ifdef CALLGRIND_TOGGLE_COLLECT
	CALLGRIND_TOGGLE_COLLECT;
	char label[300];
	if (unit2)
		snprintf(label, sizeof label, "%s;%s;%s;%.0f;%s;%.3f", row, impl, unit, ops, unit2, ops2);
	else
		snprintf(label, sizeof label, "%s;%s;%s;%.0f", row, impl, unit, ops);
	CALLGRIND_DUMP_STATS_AT(label);
#else
	(void)row;
	(void)impl;
	(void)unit;
	(void)ops;
	(void)unit2;
	(void)ops2;
#endif
}

// Round 0 is not measured: it counts system calls and, under callgrind, instructions.
void counting_begin()
{
	sys_count.start();
	instructions_begin();
}

// Ends the count of round 0; the rest labels the callgrind dump.
void counting_end(const char *row, const char *impl, const char *unit, double ops, double &calls,
                  double &waits, const char *unit2 = nullptr, double ops2 = 0)
{
	instructions_end(row, impl, unit, ops, unit2, ops2);
	sys_count.stop(calls, waits);
}

// ---- results ----

constexpr int max_impls = 7;

struct Cell {
	double v[16];
	int n = 0;
	void add(double x)
	{
		if (n < 16)
			v[n++] = x;
	}
	double median()
	{
		if (!n)
			return -1;
		for (int i = 1; i < n; i++)
			for (int j = i; j > 0 && v[j] < v[j - 1]; j--) {
				const double t = v[j];
				v[j] = v[j - 1];
				v[j - 1] = t;
			}
		return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
	}
	// (largest − smallest) / median, in percent: how far apart the rounds were.
	double spread()
	{
		const double m = median(); // sorts
		return n && m > 0 ? (v[n - 1] - v[0]) / m * 100.0 : -1;
	}
};

struct Row {
	char label[96];
	char unit[48];
	double value[max_impls];
	double rate[max_impls]; // fires per ms, printed beside the value where it is not negative
	bool ratio;             // print the ratio to liborvo next to each figure
	int decimals;
	// Charted rows: the chart's name, the label of this row on its axis, and which way is better.
	const char *chart;
	char size[48];
	bool higher_better;
};

constexpr int max_rows = 160;
Row rows[max_rows];
int row_count;

const Impl *impls[] = {&impl_orvo,          &impl_ev,      &impl_event, &impl_uv, &impl_epoll,
                       &impl_orvo_defaults, &impl_orvo_cpp};
constexpr int impl_count = sizeof impls / sizeof impls[0];

Row &add_row(const char *label, const char *unit, bool ratio, int decimals)
{
	if (row_count == max_rows) {
		fprintf(stderr, "too many rows\n");
		exit(1);
	}
	Row &r = rows[row_count++];
	snprintf(r.label, sizeof r.label, "%s", label);
	snprintf(r.unit, sizeof r.unit, "%s", unit);
	for (double &v : r.value)
		v = -1;
	for (double &v : r.rate)
		v = -1;
	r.ratio = ratio;
	r.decimals = decimals;
	r.chart = nullptr;
	r.size[0] = 0;
	r.higher_better = false;
	return r;
}

// Marks the row as the one that chart `chart` shows at `size`.
void chart_row(Row &r, const char *chart, const char *size, bool higher_better = false)
{
	r.chart = chart;
	snprintf(r.size, sizeof r.size, "%s", size);
	r.higher_better = higher_better;
}

void print_table()
{
	printf("| workload | unit |");
	for (const Impl *im : impls)
		printf(" %s |", im->name);
	printf("\n|---|---|");
	for (int i = 0; i < impl_count; i++)
		printf("---:|");
	printf("\n");
	for (int r = 0; r < row_count; r++) {
		const Row &row = rows[r];
		printf("| %s | %s |", row.label, row.unit);
		for (int i = 0; i < impl_count; i++) {
			const double v = row.value[i];
			if (v < 0) {
				printf(" — |");
				continue;
			}
			printf(" %.*f", row.decimals, v);
			if (row.ratio && i != 0 && row.value[0] > 0)
				printf(" (%.2f)", v / row.value[0]);
			if (row.rate[i] >= 0)
				printf(" @ %.*f/ms", row.rate[i] < 100 ? 1 : 0, row.rate[i]);
			printf(" |");
		}
		printf("\n");
	}
	fflush(stdout);
}

// One line per charted figure: chart, size, which way is better, implementation, value.
void write_chart_data(const char *path)
{
	FILE *f = fopen(path, "w");
	if (!f) {
		perror(path);
		return;
	}
	for (int r = 0; r < row_count; r++) {
		const Row &row = rows[r];
		if (!row.chart)
			continue;
		for (int i = 0; i < impl_count; i++)
			if (row.value[i] >= 0)
				fprintf(f, "%s\t%s\t%s\t%s\t%g\n", row.chart, row.size,
				        row.higher_better ? "higher" : "lower", impls[i]->name, row.value[i]);
	}
	fclose(f);
}

// Runs fn(impl index) for every implementation in a rotating order, so that no implementation is
// always first or last in a round.
const char *impl_filter; // --impl: run only the implementations whose names contain this

template <class F> void interleave(int round, F fn)
{
	for (int k = 0; k < impl_count; k++) {
		const int i = (k + round) % impl_count;
		if (!impl_filter || strstr(impls[i]->name, impl_filter))
			fn(i);
	}
}

// The rounds of one workload, round 0 counting and the others measured: turn(impl index, round)
// for every implementation that has the workload (its set-up operation `setup` is set).
template <class Setup, class Turn> void run_rounds(Setup Impl::*setup, Turn turn)
{
	for (int round = 0; round <= rounds; round++)
		interleave(round, [&](int i) {
			if (impls[i]->*setup)
				turn(i, round);
		});
}

// fill(impl index) for every implementation that has the workload: its figures in the rows.
template <class Setup, class Fill> void fill_rows(Setup Impl::*setup, Fill fill)
{
	for (int i = 0; i < impl_count; i++)
		if (impls[i]->*setup)
			fill(i);
}

// The CPU time of run in ns; in round 0 its system calls (and, under callgrind, its instructions)
// are counted too, until Counts::end.
template <class Run> int64_t measured(int round, Run run)
{
	if (round == 0)
		counting_begin();
	const int64_t t0 = cpu_ns();
	run();
	return cpu_ns() - t0;
}

// What the counting round found, per operation, for each implementation; -1 for those without
// the workload.
struct Counts {
	double calls[max_impls], waits[max_impls], allocs[max_impls];
	Counts()
	{
		for (int i = 0; i < max_impls; i++)
			calls[i] = waits[i] = allocs[i] = -1;
	}
	// Ends implementation i's count over ops operations (row and unit label the callgrind dump).
	void end(int i, const char *row, const char *unit, double ops, const char *unit2 = nullptr,
	         double ops2 = 0)
	{
		counting_end(row, impls[i]->name, unit, ops, calls[i], waits[i], unit2, ops2);
		calls[i] /= ops;
		waits[i] /= ops;
	}
};

// ---- active clients ----

void make_pairs(int *fds, int pairs)
{
	for (int i = 0; i < pairs; i++) {
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, &fds[2 * i]) != 0) {
			perror("socketpair");
			exit(1);
		}
		fcntl(fds[2 * i], F_SETFL, O_NONBLOCK);
		fcntl(fds[2 * i + 1], F_SETFL, O_NONBLOCK);
	}
}

void close_pairs(const int *fds, int pairs)
{
	for (int i = 0; i < 2 * pairs; i++)
		close(fds[i]);
}

// Descriptors this process may open beyond the standard ones, the loops' own and the counters,
// after raising the soft limit as far as it goes.
long fd_room()
{
	rlimit rl;
	getrlimit(RLIMIT_NOFILE, &rl);
	rl.rlim_cur = rl.rlim_max;
	setrlimit(RLIMIT_NOFILE, &rl);
	getrlimit(RLIMIT_NOFILE, &rl);
	return long(rl.rlim_cur) - 40;
}

int max_pairs()
{
	const long room = fd_room() / 2;
	return int(room < 10000 ? room : 10000);
}

void bench_active()
{
	const int limit = max_pairs();
	const int sizes[] = {100, 1000, 10000};
	const int actives[] = {1, 10, 100};
	for (int want : sizes) {
		const int pairs = want < limit ? want : limit;
		int *fds = static_cast<int *>(calloc(size_t(2 * pairs), sizeof(int)));
		make_pairs(fds, pairs);
		for (int active : actives) {
			Cell time[max_impls];
			Counts counts;
			char row[96];
			snprintf(row, sizeof row, "active clients N=%d A=%d", pairs, active);
			run_rounds(&Impl::active_setup, [&](int i, int round) {
				const Impl *im = impls[i];
				ActiveState st{};
				st.fds = fds;
				st.pairs = pairs;
				void *ctx = im->active_setup(st);
				const int space = pairs / active;
				for (int a = 0; a < active; a++)
					if (write(fds[2 * (a * space) + 1], "e", 1) == 1)
						st.fired++;
				st.writes_left = active_transfers - st.fired;
				st.mark_at = active_transfers / 4;
				// CPU time: the loop never waits here (a byte is always in flight), and time
				// the process spends preempted by other work on the machine does not count.
				const int64_t ns = measured(round, [&] { im->active_run(ctx); });
				if (round == 0) {
					counts.end(i, row, "instructions/transfer", double(active_transfers));
					counts.allocs[i] = double(heap.allocs - st.allocs_mark) * 1000.0 /
					                   double(active_transfers - st.mark_at);
				} else {
					time[i].add(double(ns) / 1000.0);
				}
				if (st.failures)
					fprintf(stderr, "%s: %ld failed transfers\n", im->name, st.failures);
				im->active_teardown(ctx);
			});
			Row &rt = add_row(row, "CPU µs/round", true, 0);
			char size[48];
			snprintf(size, sizeof size, "N=%d A=%d", pairs, active);
			chart_row(rt, "active clients", size);
			Row &rs = add_row(row, "spread of rounds, %", false, 0);
			Row &rc = add_row(row, "syscalls/transfer", true, 2);
			Row &rw = add_row(row, "epoll waits/transfer", false, 3);
			Row &ra = add_row(row, "allocations/1000 transfers (steady)", false, 1);
			fill_rows(&Impl::active_setup, [&](int i) {
				rt.value[i] = time[i].median();
				rs.value[i] = time[i].spread();
				rc.value[i] = counts.calls[i];
				rw.value[i] = counts.waits[i];
				ra.value[i] = counts.allocs[i];
			});
			fprintf(stderr, "  active N=%d A=%d done\n", pairs, active);
		}
		close_pairs(fds, pairs);
		free(fds);
	}
}

// ---- timers ----

// One workload of T timers re-armed from their own callbacks: fixed or random time-outs over a
// time span, or a burst of 0 ms time-outs for a number of firings.
struct TimerPattern {
	const char *name;  // in the row label
	const char *chart; // the chart of its equal-work rows
	bool random;
	bool burst;
};

void bench_timer_pattern(const TimerPattern &pat, int count)
{
	const int fixed_ms = pat.burst ? 0 : count / 50 > 1 ? count / 50 : 1;
	const int64_t duration = (quick ? 50 : 100) * 1000000L + int64_t(fixed_ms) * 1000000;
	Cell cost[max_impls], rate[max_impls], load[max_impls];
	Counts counts;
	char row[96];
	if (pat.burst)
		snprintf(row, sizeof row, "timers %s T=%d (0 ms)", pat.name, count);
	else
		snprintf(row, sizeof row, "timers %s T=%d (%s%d ms)", pat.name, count,
		         pat.random ? "1..2×" : "", fixed_ms);
	run_rounds(&Impl::timers_setup, [&](int i, int round) {
		const Impl *im = impls[i];
		TimerState st{};
		st.count = count;
		st.random = pat.random;
		st.fixed_ms = fixed_ms;
		st.rng.s = 0x9e3779b97f4a7c15ull + uint64_t(round);
		st.max_fires = pat.burst ? burst_fires : uint64_t(1) << 40;
		st.live = count;
		void *ctx = im->timers_setup(st);
		if (round == 0)
			counting_begin();
		st.deadline_ns = pat.burst ? INT64_MAX : now_ns() + duration;
		const int64_t w0 = now_ns();
		const int64_t c0 = cpu_ns();
		im->timers_run(ctx);
		const int64_t c1 = cpu_ns();
		const int64_t w1 = now_ns();
		const double ms = double(w1 - w0) / 1e6;
		if (round == 0) {
			counts.end(i, row, "instructions/fire", double(st.fires),
			           pat.burst ? nullptr : "instructions per ms of run", ms);
			counts.allocs[i] = st.fires > st.fires_mark
			                       ? double(heap.allocs - st.allocs_mark) * 1000.0 /
			                             double(st.fires - st.fires_mark)
			                       : -1;
		} else {
			cost[i].add(double(c1 - c0) / double(st.fires));
			rate[i].add(double(st.fires) / ms);
			load[i].add(double(c1 - c0) / 1000.0 / ms);
		}
		im->timers_teardown(ctx);
	});
	char size[48];
	snprintf(size, sizeof size, "T=%d", count);
	Row &rt = add_row(row, "CPU ns/fire @ fires/ms", true, 0);
	Row *rl = nullptr;
	if (pat.burst) {
		chart_row(rt, "timer operations", "0 ms burst, T=10000");
	} else {
		// Equal work: the same timers for the same span of time, whatever the fire rate.
		rl = &add_row(row, "CPU µs per ms of run", true, 1);
		chart_row(*rl, pat.chart, size);
	}
	Row &rc = add_row(row, "syscalls/fire", false, 3);
	Row &ra = add_row(row, "allocations/1000 fires (steady)", false, 1);
	fill_rows(&Impl::timers_setup, [&](int i) {
		rt.value[i] = cost[i].median();
		rt.rate[i] = rate[i].median();
		if (rl)
			rl->value[i] = load[i].median();
		rc.value[i] = counts.calls[i];
		ra.value[i] = counts.allocs[i];
	});
	fprintf(stderr, "  %s done\n", row);
}

void bench_timers()
{
	const int counts[] = {10, 100, 1000, 10000};
	const TimerPattern fixed{"fixed", "timers, fixed time-out, per ms of run", false, false};
	const TimerPattern random{"random", "timers, random time-out, per ms of run", true, false};
	for (int count : counts)
		bench_timer_pattern(fixed, count);
	for (int count : counts)
		bench_timer_pattern(random, count);
}

// 10 000 timers at 0 ms, each armed again for 0 ms from its callback: every insertion lands among
// timers that all expire within the same millisecond.
void bench_burst()
{
	bench_timer_pattern(TimerPattern{"burst", nullptr, false, true}, 10000);
}

// ---- tight re-arm ----

void bench_rearm()
{
	const int count = 10000;
	Cell cost[max_impls];
	Counts counts;
	char row[96];
	snprintf(row, sizeof row, "timers re-armed in a row T=%d (%d ms)", count, daemon_idle_ms);
	run_rounds(&Impl::rearm_setup, [&](int i, int round) {
		const Impl *im = impls[i];
		RearmState st{};
		st.count = count;
		st.rearms = rearm_count;
		void *ctx = im->rearm_setup(st);
		const uint64_t allocs0 = heap.allocs;
		const int64_t ns = measured(round, [&] { im->rearm_run(ctx); });
		if (st.done != st.rearms)
			fprintf(stderr, "%s: %ld re-arms of %ld\n", im->name, st.done, st.rearms);
		if (round == 0) {
			counts.end(i, row, "instructions/re-arm", double(st.rearms));
			counts.allocs[i] = double(heap.allocs - allocs0) * 1000.0 / double(st.rearms);
		} else {
			cost[i].add(double(ns) / double(st.rearms));
		}
		im->rearm_teardown(ctx);
	});
	Row &rt = add_row(row, "CPU ns/re-arm", true, 1);
	chart_row(rt, "timer operations", "re-arm in a row, T=10000");
	Row &rc = add_row(row, "syscalls/re-arm", false, 4);
	Row &ra = add_row(row, "allocations/1000 re-arms", false, 1);
	fill_rows(&Impl::rearm_setup, [&](int i) {
		rt.value[i] = cost[i].median();
		rc.value[i] = counts.calls[i];
		ra.value[i] = counts.allocs[i];
	});
	fprintf(stderr, "  %s done\n", row);
}

// ---- daemon ----

int *make_eventfds(int n)
{
	int *fds = static_cast<int *>(calloc(size_t(n), sizeof(int)));
	for (int i = 0; i < n; i++) {
		fds[i] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
		if (fds[i] < 0) {
			perror("eventfd");
			exit(1);
		}
	}
	return fds;
}

void bench_daemon()
{
	struct Mode {
		IdleMode mode;
		const char *name;
		const char *size;
	};
	const Mode modes[] = {
	    {IdleMode::armed_once, "idle time-out armed once", "armed once"},
	    {IdleMode::rearm, "idle time-out re-armed per message", "re-armed per message"},
	    {IdleMode::last_seen, "last message time kept, time-out re-armed when it fires",
	     "last message time kept"},
	};
	const int want = 10000, in_flight = 100;
	const long room = fd_room();
	const int conns = want < room ? want : int(room);
	int *fds = make_eventfds(conns);
	for (const Mode &m : modes) {
		Cell time[max_impls];
		Counts counts;
		char row[160];
		snprintf(row, sizeof row, "daemon N=%d, %d in flight: %s", conns, in_flight, m.name);
		run_rounds(&Impl::daemon_setup, [&](int i, int round) {
			const Impl *im = impls[i];
			DaemonState st{};
			st.fds = fds;
			st.conns = conns;
			st.mode = m.mode;
			void *ctx = im->daemon_setup(st);
			const int space = conns / in_flight;
			const uint64_t one = 1;
			for (int a = 0; a < in_flight; a++)
				if (write(fds[a * space], &one, sizeof one) == sizeof one)
					st.fired++;
			st.writes_left = daemon_messages - st.fired;
			st.mark_at = daemon_messages / 4;
			// CPU time, as for active clients: a message is always in flight.
			const int64_t ns = measured(round, [&] { im->daemon_run(ctx); });
			if (round == 0) {
				counts.end(i, row, "instructions/message", double(daemon_messages));
				counts.allocs[i] = double(heap.allocs - st.allocs_mark) * 1000.0 /
				                   double(daemon_messages - st.mark_at);
			} else {
				time[i].add(double(ns) / double(daemon_messages));
			}
			if (st.failures || st.expired)
				fprintf(stderr, "%s: %ld failed transfers, %ld idle time-outs\n", im->name,
				        st.failures, st.expired);
			im->daemon_teardown(ctx);
		});
		Row &rt = add_row(row, "CPU ns/message", true, 0);
		chart_row(rt, "daemon", m.size);
		Row &rs = add_row(row, "spread of rounds, %", false, 0);
		Row &rc = add_row(row, "syscalls/message", true, 2);
		Row &ra = add_row(row, "allocations/1000 messages (steady)", false, 1);
		fill_rows(&Impl::daemon_setup, [&](int i) {
			rt.value[i] = time[i].median();
			rs.value[i] = time[i].spread();
			rc.value[i] = counts.calls[i];
			ra.value[i] = counts.allocs[i];
		});
		fprintf(stderr, "  daemon %s done\n", m.size);
	}
	for (int i = 0; i < conns; i++)
		close(fds[i]);
	free(fds);
}

// ---- streams ----

struct Quiet {
	// liborvo's descriptor streams write a fixed line to standard error at every refused write
	// and every drained write chain; send those to /dev/null while streams run.
	int saved = -1;
	Quiet()
	{
		fflush(stderr);
		saved = dup(2);
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		close(null);
	}
	~Quiet()
	{
		dup2(saved, 2);
		close(saved);
	}
};

void bench_streams()
{
	const int sizes[] = {64 * 1024, 1024 * 1024};
	char *payload = static_cast<char *>(malloc(size_t(sizes[1])));
	for (int i = 0; i < sizes[1]; i++)
		payload[i] = char('a' + i % 26);
	for (int message : sizes) {
		Cell rate[max_impls];
		Counts counts;
		char row[96];
		snprintf(row, sizeof row, "streams echo, %d KiB messages", message / 1024);
		run_rounds(&Impl::streams_setup, [&](int i, int round) {
			const Impl *im = impls[i];
			int sv[2];
			socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
			fcntl(sv[0], F_SETFL, O_NONBLOCK);
			fcntl(sv[1], F_SETFL, O_NONBLOCK);
			StreamState st{};
			st.client_fd = sv[0];
			st.server_fd = sv[1];
			st.message = message;
			st.messages_left = stream_round_bytes / message - 1;
			st.payload = payload;
			double mib = 0, steady_allocs = 0;
			int64_t ns;
			{
				Quiet q;
				void *ctx = im->streams_setup(st);
				// CPU time, as for active clients: both ends run in this one thread.
				ns = measured(round, [&] { im->streams_run(ctx); });
				mib = double(st.total_echoed) / double(1 << 20);
				if (round == 0) {
					char dump[128];
					snprintf(dump, sizeof dump, "%s (per MiB)", row);
					counts.end(i, dump, "instructions/MiB", mib);
				}
				// Steady state: what the first message leaves in place is not counted.
				steady_allocs = double(heap.allocs - st.allocs_mark) /
				                (double(st.total_echoed - st.bytes_mark) / double(1 << 20));
				im->streams_teardown(ctx);
			}
			close(sv[0]);
			close(sv[1]);
			if (st.total_echoed != stream_round_bytes / message * message)
				fprintf(stderr, "%s: echoed %ld bytes\n", im->name, st.total_echoed);
			if (round == 0)
				counts.allocs[i] = steady_allocs;
			else
				rate[i].add(mib / (double(ns) / 1e9));
		});
		Row &rr = add_row(row, "MiB echoed per CPU-second", true, 0);
		char size[48];
		snprintf(size, sizeof size, "%d KiB messages", message / 1024);
		chart_row(rr, "streams", size, true);
		Row &rc = add_row(row, "syscalls/MiB", false, 0);
		Row &ra = add_row(row, "allocations/MiB (steady)", false, 2);
		fill_rows(&Impl::streams_setup, [&](int i) {
			rr.value[i] = rate[i].median();
			rc.value[i] = counts.calls[i];
			ra.value[i] = counts.allocs[i];
		});
		fprintf(stderr, "  streams %d KiB done\n", message / 1024);
	}
	free(payload);
}

// ---- footprint ----

struct LibFile {
	const char *want;
	char path[512];
};

int find_lib(dl_phdr_info *info, size_t, void *arg)
{
	auto *lf = static_cast<LibFile *>(arg);
	if (info->dlpi_name && strstr(info->dlpi_name, lf->want)) {
		snprintf(lf->path, sizeof lf->path, "%s", info->dlpi_name);
		return 1;
	}
	return 0;
}

// Size of a stripped copy of the shared object, and its NEEDED entries.
long stripped_size(const char *path, char *needed, size_t needed_len)
{
	char tmp[] = "/tmp/orvo-bench-strip-XXXXXX";
	const int fd = mkstemp(tmp);
	if (fd < 0)
		return -1;
	close(fd);
	char cmd[1200];
	snprintf(cmd, sizeof cmd, "strip --strip-all -o '%s' '%s' 2>/dev/null", tmp, path);
	long size = -1;
	struct stat sb;
	if (system(cmd) == 0 && stat(tmp, &sb) == 0)
		size = long(sb.st_size);
	unlink(tmp);
	needed[0] = 0;
	snprintf(cmd, sizeof cmd, "readelf -d '%s' 2>/dev/null", path);
	if (FILE *p = popen(cmd, "r")) {
		char line[512];
		while (fgets(line, sizeof line, p)) {
			if (!strstr(line, "(NEEDED)"))
				continue;
			char *b = strchr(line, '[');
			char *e = b ? strchr(b, ']') : nullptr;
			if (!b || !e)
				continue;
			*e = 0;
			if (needed[0])
				strncat(needed, " ", needed_len - strlen(needed) - 1);
			strncat(needed, b + 1, needed_len - strlen(needed) - 1);
		}
		pclose(p);
	}
	return size;
}

// One field of the resident set, from a walk of the page tables; VmRSS in /proc/self/status comes
// from per-CPU counters that may lag by hundreds of KiB on a machine with many processors.
long rss_kib(const char *field)
{
	FILE *f = fopen("/proc/self/smaps_rollup", "r");
	long kib = -1;
	char line[256];
	const size_t len = strlen(field);
	while (f && fgets(line, sizeof line, f))
		if (!strncmp(line, field, len) && sscanf(line + len, "%ld", &kib) == 1)
			break;
	if (f)
		fclose(f);
	return kib;
}

void bench_footprint(char *notes, size_t notes_len)
{
	Row &rs = add_row("footprint: shared object", "KiB stripped", true, 1);
	Row &rn = add_row("footprint: idle loop, 1000 fds + 1000 timers", "KiB resident (anonymous) growth",
	                  true, 0);
	Row &rh =
	    add_row("footprint: idle loop, 1000 fds + 1000 timers", "KiB heap (records included)", true, 0);
	Row &ra = add_row("footprint: idle loop, 1000 fds + 1000 timers", "allocations in set-up", false, 0);
	Row &rf = add_row("footprint: caller's record", "bytes per fd + per timer", false, 0);
	chart_row(rs, "footprint", "shared object");
	chart_row(rn, "footprint", "idle loop, resident");
	chart_row(rh, "footprint", "idle loop, heap");
	chart_row(rf, "footprint", "caller's records");
	notes[0] = 0;
	for (int i = 0; i < impl_count; i++) {
		const Impl *im = impls[i];
		if (!im->idle_setup)
			continue;
		rf.value[i] = double(im->fd_record + im->timer_record);
		if (im->library_file) {
			LibFile lf{im->library_file, ""};
			dl_iterate_phdr(find_lib, &lf);
			char needed[256];
			if (lf.path[0]) {
				const long size = stripped_size(lf.path, needed, sizeof needed);
				rs.value[i] = size < 0 ? -1 : double(size) / 1024.0;
				const size_t used = strlen(notes);
				snprintf(notes + used, notes_len - used, "- %s: `%s`, NEEDED: %s\n", im->name,
				         lf.path, needed);
			}
		}
		int pipefd[2];
		if (pipe(pipefd) != 0)
			continue;
		const int status = orvo_test::run_in_child([&] {
			int fds[2000];
			make_pairs(fds, 1000);
			int watched[1000];
			for (int k = 0; k < 1000; k++)
				watched[k] = fds[2 * k];
			if (write(fds[1], "x", 1) != 1)
				return 1;
			// A small loop first, so that the code it runs is paged in before the baseline.
			im->idle_teardown(im->idle_setup(watched, 1));
			// Anonymous memory only: the file-backed part of the resident set grows by whole
			// fault-around blocks of library code touched for the first time, whatever the loop
			// holds.
			const long anon0 = rss_kib("Anonymous:");
			const int64_t heap0 = heap.live_bytes;
			const uint64_t allocs0 = heap.allocs;
			void *ctx = im->idle_setup(watched, 1000);
			const double heap_kib = double(heap.live_bytes - heap0) / 1024.0;
			const double allocs = double(heap.allocs - allocs0);
			double out[3] = {double(rss_kib("Anonymous:") - anon0), heap_kib, allocs};
			if (write(pipefd[1], out, sizeof out) != sizeof out)
				return 1;
			im->idle_teardown(ctx);
			return 0;
		});
		// The figures wait in the pipe, which holds far more than their 24 bytes.
		close(pipefd[1]);
		double out[3];
		if (read(pipefd[0], out, sizeof out) == sizeof out) {
			rn.value[i] = out[0];
			rh.value[i] = out[1];
			ra.value[i] = out[2];
		}
		close(pipefd[0]);
		if (status != 0)
			fprintf(stderr, "%s: footprint child ended with status %#x\n", im->name, status);
	}
}

// libev exports libevent's classic calls too; make sure the libevent figures are libevent's.
bool check_libevent_symbols()
{
	const char *names[] = {"event_base_new", "event_add", "event_del", "event_base_loop",
	                       "event_base_free"};
	for (const char *name : names) {
		Dl_info info{};
		void *p = dlsym(RTLD_DEFAULT, name);
		if (!p || !dladdr(p, &info) || !info.dli_fname || !strstr(info.dli_fname, "libevent")) {
			fprintf(stderr, "%s resolves to %s, not to libevent\n", name,
			        p && info.dli_fname ? info.dli_fname : "nothing");
			return false;
		}
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	const char *only = nullptr;
	const char *data = nullptr;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--quick")) {
			quick = true;
			rounds = 3;
			active_transfers = 5000;
			stream_round_bytes = 8L << 20;
			daemon_messages = 10000;
			rearm_count = 50000;
			burst_fires = 50000;
		} else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
			rounds = atoi(argv[++i]);
		} else if (!strcmp(argv[i], "--impl") && i + 1 < argc) {
			impl_filter = argv[++i];
		} else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
			only = argv[++i];
		} else if (!strcmp(argv[i], "--data") && i + 1 < argc) {
			data = argv[++i];
		} else {
			fprintf(stderr,
			        "usage: %s [--quick] [--rounds N] [--impl NAME] [--data FILE]\n"
			        "          [--only footprint,active,timers,burst,rearm,daemon,streams]\n",
			        argv[0]);
			return 2;
		}
	}
	if (rounds < 1 || rounds > 15)
		rounds = 5;
	if (!check_libevent_symbols())
		return 1;
	sys_count.open();
	if (!sys_count.ok)
		fprintf(stderr, "system call counters unavailable (perf_event_open: %s)\n", strerror(errno));

	static char notes[2048];
	const auto want = [&](const char *w) { return !only || strstr(only, w); };
	// Footprint first: its forked children measure how the heap grows, which is only meaningful
	// before the other workloads have left freed memory behind.
	if (want("footprint"))
		bench_footprint(notes, sizeof notes);
	if (want("active"))
		bench_active();
	if (want("timers"))
		bench_timers();
	if (want("burst"))
		bench_burst();
	if (want("rearm"))
		bench_rearm();
	if (want("daemon"))
		bench_daemon();
	if (want("streams"))
		bench_streams();

	printf("Median of %d interleaved rounds; in parentheses the ratio to liborvo (its figure divided by "
	       "liborvo's).\n\n",
	       rounds);
	print_table();
	if (data)
		write_chart_data(data);
	if (notes[0])
		printf("\n%s", notes);
	printf("\nSystem calls: %s\n",
	       sys_count.ok ? "counted by the kernel (raw_syscalls:sys_enter tracepoint, this process, one "
	                      "unmeasured round)"
	                    : "not available on this machine");
	return 0;
}
