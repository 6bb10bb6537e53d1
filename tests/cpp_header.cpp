// SPDX-License-Identifier: ISC
// <orvo/orvo.hpp> as its strictest users build it: -pedantic, warnings as errors, no exceptions,
// no RTTI, and linked as a C program (the header needs no C++ runtime). Every wrapper is
// instantiated; a short run echoes one line through a stream and ends a task.
#include <sys/socket.h>
#include <sys/wait.h>

#include <orvo/orvo.hpp>

using namespace std::chrono_literals;

namespace
{

struct echo : orvo::stream<echo> {
	using orvo::stream<echo>::stream;
	void on_read(int)
	{
		const std::string_view v = peek();
		(void)write(v);
		consume(v.size());
	}
	void on_state() {}
};

struct quick : orvo::process_task<quick> {
	using orvo::process_task<quick>::process_task;
	bool finished = false;
	pid_t start()
	{
		const pid_t pid = fork();
		if (pid == 0)
			_exit(0);
		return pid;
	}
	void on_done() { finished = true; }
};

struct owner {
	int ticks = 0;
	void tick() { ticks++; }
};

} // namespace

int main()
{
	orvo::loop l;
	int sv[2];
	if (!l || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
		return 1;
	owner o;
	orvo::timer<orvo::method<&owner::tick>> tick{l, &o};
	orvo::timer give_up{l, [&] { l.stop(); }};
	orvo::child c{l, [](int) {}};
	orvo::watch w{l, orvo::unique_fd(sv[1]), [&](orvo::events ev) {
		              char buf[8];
		              if (orvo::has(ev, orvo::events::read) && read(sv[1], buf, sizeof buf) == 3)
			              l.stop();
	              }};
	echo s{l, orvo::unique_fd(sv[0])};
	orvo::task_queue q{l, 1, [&] { l.reap_children(); }};
	quick job{l};
	orvo::signal_watch sig{l, {SIGUSR2}, [&](int) { l.stop(); }};
	if (!w.start(orvo::events::read) || !sig.init_status() || !c.start(getpid() + 1000000))
		return 1;
	job.add(q);
	tick.start(0ms);
	give_up.start(5s);
	if (write(sv[1], "hi\n", 3) != 3)
		return 1;
	l.run();
	while (!job.finished && give_up.pending()) {
		l.reap_children();
		(void)l.run_once();
	}
	return o.ticks == 1 && job.finished && give_up.pending() ? 0 : 1;
}
