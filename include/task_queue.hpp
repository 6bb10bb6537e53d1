// SPDX-License-Identifier: ISC
// <orvo/task_queue.hpp>: the task queue, process tasks and tasks of any kind.
#ifndef ORVO_TASK_QUEUE_HPP
#define ORVO_TASK_QUEUE_HPP

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

#include "loop.hpp"

// The C headers declare a buffer's data area as a flexible array member, which ISO C++ lacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include "runqueue.h"
#pragma GCC diagnostic pop

namespace orvo
{

// ---- the task queue ----

// A run queue on a loop: at most max_running tasks run at once (0: no limit). Its handler, called
// as h() or h(task_queue&), hears once each time the queue has run empty. Destroying the queue
// kills what runs (process tasks: SIGKILL) and drops what waits. It may be destroyed from its own
// handler or from a task's on_done, not from inside a task's start().
template <class F = no_handler> class task_queue : private runqueue
{
      public:
	explicit task_queue(orvo::loop &l, int max_running_tasks = 0, F f = F())
	    : runqueue(), loop_(l), f_(std::move(f))
	{
		static_assert(
		    std::is_same_v<F, no_handler> || std::is_invocable_v<F &, task_queue &> ||
		        std::is_invocable_v<F &>,
		    "orvo::task_queue<H>: the handler must be callable as h() or h(orvo::task_queue<H> &)");
		runqueue::max_running = max_running_tasks;
		if constexpr (!std::is_same_v<F, no_handler>)
			empty_cb = &empty_hook;
		runqueue_init(this, l.native());
	}
	~task_queue() { runqueue_kill(this); }
	task_queue(const task_queue &) = delete;
	task_queue &operator=(const task_queue &) = delete;

	void stop() { runqueue_stop(this); }
	void resume() { runqueue_resume(this); }
	// Cancels every task: waiting ones end at once, running ones are asked to stop.
	void cancel() { runqueue_cancel(this); }
	void cancel_pending() { runqueue_cancel_pending(this); }
	void cancel_active() { runqueue_cancel_active(this); }
	// Kills the running tasks and drops the waiting ones; no start pass or notice follows.
	void kill() { runqueue_kill(this); }

	int running() const { return running_count; }
	int max_running() const { return runqueue::max_running; }
	void set_max_running(int n) { runqueue::max_running = n; }
	bool stopped() const { return runqueue::stopped; }
	bool empty() const
	{
		return runqueue::active.list.next == &runqueue::active.list &&
		       runqueue::pending.list.next == &runqueue::pending.list;
	}

	F &handler() { return f_; }
	runqueue *native() { return this; }

      private:
	static void empty_hook(runqueue *q)
	{
		task_queue &self = *static_cast<task_queue *>(q);
		detail::call(self.f_, self); // the last use of the queue
	}

	detail::loop_hold loop_;
	[[no_unique_address]] F f_;
};

template <class F> task_queue(loop &, int, F) -> task_queue<F>;

// A task of any kind, for a class D that derives from task<D> and defines (public, or private
// with task<D> a friend):
//   void run()              when the queue starts the task; the work ends with complete(), from
//                           run() itself or later
//   void on_cancel(int arg) optional: asked to stop (cancel(), or the run time-out with its
//                           argument); the task runs on until complete() or the kill
//   void on_kill()          optional: killed while running (the cancel limit, kill(), the queue's
//                           kill or destruction): stop the work now; the task has left the queue
//   void on_done()          optional: the task has left the queue (completed, cancelled while
//                           waiting, or killed); called from the loop right after, so it may
//                           destroy the task
// A handler of another signature does not compile. Destroying a queued task kills it, without
// on_kill or on_done: the object is going.
template <class D> class task
{
      public:
	explicit task(loop &l) : rec_(), done_(), loop_(l)
	{
		static_assert(std::is_standard_layout_v<task>, "the record must open the wrapper");
		static_assert(offsetof(task, rec_) == 0);
		check_handlers();
		rec_.type = type();
		rec_.on_complete = &complete_hook;
		done_.cb = &done_hook;
	}
	~task()
	{
		dying_ = true;
		runqueue_task_kill(&rec_);
		uloop_timeout_cancel(&done_);
	}
	task(const task &) = delete;
	task &operator=(const task &) = delete;

	// Time limits: after run, the task is cancelled; after cancel, killed (zero: none).
	template <class R1, class P1, class R2 = int, class P2 = std::milli>
	void set_timeouts(std::chrono::duration<R1, P1> run_limit,
	                  std::chrono::duration<R2, P2> cancel_limit = std::chrono::duration<R2, P2>::zero())
	{
		rec_.run_timeout_ms = detail::to_ms(run_limit);
		rec_.cancel_timeout_ms = detail::to_ms(cancel_limit);
	}
	// The argument on_cancel gets when the run time-out expires.
	void set_timeout_arg(int arg) { rec_.cancel_arg = arg; }

	// Queues the task to wait its turn; run() is called when it comes. Ignored while queued.
	template <class Q> void add(Q &q, bool first = false)
	{
		if (!rec_.queued)
			(first ? runqueue_task_add_first : runqueue_task_add)(q.native(), &rec_, false);
	}
	// The work is done: the task leaves the queue and the next may start.
	void complete() { runqueue_task_complete(&rec_); }
	// A waiting task ends at once; a running one hears on_cancel(arg) and gets its cancel time-out.
	void cancel(int arg = 0) { runqueue_task_cancel(&rec_, arg); }
	// Ends the task now; a running one hears on_kill().
	void kill() { runqueue_task_kill(&rec_); }

	bool queued() const { return rec_.queued; }
	bool running() const { return rec_.running; }
	bool cancelled() const { return rec_.cancelled; }

	runqueue_task *native() { return &rec_; }

      private:
	static task &of(runqueue_task *t) { return *reinterpret_cast<task *>(t); }
	static task &of(uloop_timeout *t)
	{
		return *reinterpret_cast<task *>(reinterpret_cast<char *>(t) - offsetof(task, done_));
	}
	D &derived() { return static_cast<D &>(*this); }

	static constexpr void check_handlers()
	{
		static_assert(
		    requires(D & d) { d.run(); },
		    "orvo::task<D>: D needs void run(), public or with orvo::task<D> as a friend");
		if constexpr (requires { &D::on_cancel; })
			static_assert(
			    requires(D & d, int arg) { d.on_cancel(arg); },
			    "orvo::task<D>: D's on_cancel must be void on_cancel(int arg)");
		if constexpr (requires { &D::on_kill; })
			static_assert(
			    requires(D & d) { d.on_kill(); },
			    "orvo::task<D>: D's on_kill must be void on_kill()");
		if constexpr (requires { &D::on_done; })
			static_assert(
			    requires(D & d) { d.on_done(); },
			    "orvo::task<D>: D's on_done must be void on_done()");
	}
	static const runqueue_task_type *type()
	{
		static constexpr runqueue_task_type t = {"task", &run_hook, &cancel_hook, &kill_hook};
		return &t;
	}

	static void run_hook(runqueue *, runqueue_task *t) { of(t).derived().run(); }
	static void cancel_hook(runqueue *, runqueue_task *t, int arg)
	{
		if constexpr (requires(D & d, int a) { d.on_cancel(a); })
			of(t).derived().on_cancel(arg);
	}
	// Called after the task's completion; never while the object is being destroyed.
	static void kill_hook(runqueue *, runqueue_task *t)
	{
		if constexpr (requires(D & d) { d.on_kill(); })
			if (!of(t).dying_)
				of(t).derived().on_kill();
	}
	// The library may still use the task after on_complete (a kill calls the type's kill), so the
	// owner hears of the end from a timer of its own, at the next pass.
	static void complete_hook(runqueue *, runqueue_task *t)
	{
		task &self = of(t);
		if (self.dying_ || self.done_.pending)
			return;
		uloop_timeout_set(&self.done_, 0);
		uloop_add_timeout(self.loop_->native(), &self.done_);
	}
	static void done_hook(uloop_timeout *t)
	{
		if constexpr (requires(D & d) { d.on_done(); })
			of(t).derived().on_done(); // the last use of the task
	}

	runqueue_task rec_;
	uloop_timeout done_;
	detail::loop_hold loop_;
	bool dying_ = false;
};

// A task whose work is a child process, for a class D that derives from process_task<D> and
// defines (public, or private with process_task<D> a friend):
//   pid_t start()            when the queue starts the task: start the child and return its pid,
//                            or -1 (the task then ends with started() false); needed by add()
//   void on_done()           optional: the task has left the queue (exited(), status_word(),
//                            started() tell how); called from the loop right after, so it may
//                            destroy the task
//   void on_cancel(int sig)  optional: the task was cancelled, and sig was sent to the child
// A handler of another signature does not compile.
// Cancelling sends SIGTERM (or the signal given), killing sends SIGKILL and stops waiting for the
// child; with set_process_group(true) both go to the child's whole process group instead, so that
// what a shell started ends with it. Destroying a queued task kills it. The child is reaped in a
// pass after loop::reap_children().
template <class D> class process_task
{
      public:
	explicit process_task(loop &l) : rec_(), done_(), loop_(l)
	{
		static_assert(std::is_standard_layout_v<process_task>, "the record must open the wrapper");
		static_assert(offsetof(process_task, rec_) == 0);
		check_handlers();
		rec_.task.type = type();
		rec_.task.on_complete = &complete_hook;
		done_.cb = &done_hook;
	}
	~process_task()
	{
		if (alive_)
			*alive_ = false;
		dying_ = true;
		runqueue_task_kill(&rec_.task);
		uloop_remove_process(loop_->native(), &rec_.proc);
		uloop_timeout_cancel(&done_);
	}
	process_task(const process_task &) = delete;
	process_task &operator=(const process_task &) = delete;

	// Time limits: after run, the child is cancelled; after cancel, killed (zero: none).
	template <class R1, class P1, class R2 = int, class P2 = std::milli>
	void set_timeouts(std::chrono::duration<R1, P1> run_limit,
	                  std::chrono::duration<R2, P2> cancel_limit = std::chrono::duration<R2, P2>::zero())
	{
		rec_.task.run_timeout_ms = detail::to_ms(run_limit);
		rec_.task.cancel_timeout_ms = detail::to_ms(cancel_limit);
	}
	// The signal the run time-out sends (0: SIGTERM).
	void set_timeout_signal(int sig) { rec_.task.cancel_arg = sig; }
	// Whether the cancel signal, the kill at the cancel limit and the kill at destruction go to the
	// child's process group rather than to the child alone. The child is made the leader of a group
	// of its own (setpgid from here as soon as its pid is known; start() closes the gap before that
	// by calling setpgid(0, 0) in the child before exec). Set before the task is added.
	void set_process_group(bool on) { group_ = on; }

	// Queues the task to wait its turn; start() is called when it comes. Ignored while queued.
	template <class Q> void add(Q &q, bool first = false)
	{
		static_assert(
		    requires(D & d) { d.start(); },
		    "orvo::process_task<D>: add() needs pid_t start(), public or with "
		    "orvo::process_task<D> as a friend");
		if (rec_.task.queued)
			return;
		reset();
		(first ? runqueue_task_add_first : runqueue_task_add)(q.native(), &rec_.task, false);
	}
	// Queues the task as running for a child the caller started. Fails with EBUSY while queued.
	template <class Q> status adopt(Q &q, pid_t child_pid)
	{
		if (rec_.task.queued || rec_.proc.pending)
			return status::failure(EBUSY);
		reset();
		started_ = true;
		lead_group(child_pid);
		runqueue_process_add(q.native(), &rec_, child_pid);
		rec_.proc.cb = &exit_hook;
		return status();
	}
	// A waiting task ends at once; a running one gets sig (0: SIGTERM) and its cancel time-out.
	void cancel(int sig = 0) { runqueue_task_cancel(&rec_.task, sig); }
	// Ends the task now; a running child gets SIGKILL and is no longer waited for.
	void kill() { runqueue_task_kill(&rec_.task); }

	bool queued() const { return rec_.task.queued; }
	bool running() const { return rec_.task.running; }
	bool cancelled() const { return rec_.task.cancelled; }
	pid_t pid() const { return rec_.proc.pid; }
	// How the last run ended: whether a child was started, whether it was reaped, its status.
	bool started() const { return started_; }
	bool exited() const { return exited_; }
	int status_word() const { return status_; }

	runqueue_process *native() { return &rec_; }

      private:
	static process_task &of(runqueue_task *t) { return *reinterpret_cast<process_task *>(t); }
	static process_task &of(uloop_process *p)
	{
		return *reinterpret_cast<process_task *>(reinterpret_cast<char *>(p) -
		                                         offsetof(runqueue_process, proc));
	}
	static process_task &of(uloop_timeout *t)
	{
		return *reinterpret_cast<process_task *>(reinterpret_cast<char *>(t) -
		                                         offsetof(process_task, done_));
	}
	D &derived() { return static_cast<D &>(*this); }

	// As for streams: a handler of another signature would never be called, so it is a compile
	// error that names the signature wanted.
	static constexpr void check_handlers()
	{
		if constexpr (requires { &D::on_done; })
			static_assert(
			    requires(D & d) { d.on_done(); },
			    "orvo::process_task<D>: D's on_done must be void on_done()");
		if constexpr (requires { &D::on_cancel; })
			static_assert(
			    requires(D & d, int sig) { d.on_cancel(sig); },
			    "orvo::process_task<D>: D's on_cancel must be void on_cancel(int signo)");
		if constexpr (requires { &D::start; })
			static_assert(
			    requires(D & d) { pid_t(d.start()); },
			    "orvo::process_task<D>: D's start must be pid_t start()");
	}

	static constexpr auto run_op()
	{
		if constexpr (requires(D & d) { d.start(); })
			return &run_hook;
		else
			return static_cast<decltype(&run_hook)>(nullptr);
	}
	static const runqueue_task_type *type()
	{
		static constexpr runqueue_task_type t = {"process", run_op(), &cancel_hook, &kill_hook};
		return &t;
	}

	void lead_group(pid_t child_pid) const
	{
		if (group_)
			setpgid(child_pid, child_pid);
	}
	// Signals the child's group when asked to, or the child alone when it leads none.
	static void signal_child(pid_t child_pid, bool group, int sig)
	{
		if (child_pid <= 0)
			return;
		if (!group || (::kill(-child_pid, sig) < 0 && errno == ESRCH))
			::kill(child_pid, sig);
	}

	void reset()
	{
		started_ = false;
		exited_ = false;
		status_ = 0;
		rec_.proc.pid = 0;
	}

	static void run_hook(runqueue *q, runqueue_task *t)
	{
		process_task *self = &of(t);
		bool alive = true;
		self->alive_ = &alive;
		const bool group = self->group_;
		pid_t child_pid = -1;
		if constexpr (requires(D & d) { d.start(); })
			child_pid = self->derived().start();
		if (!alive) { // destroyed inside start(): it was killed, so is the child it started
			if (child_pid > 0)
				signal_child(child_pid, group, SIGKILL);
			return;
		}
		self->alive_ = nullptr;
		if (child_pid <= 0) {
			runqueue_task_complete(t);
			return;
		}
		self->started_ = true;
		self->lead_group(child_pid);
		runqueue_process_add(q, &self->rec_, child_pid);
		self->rec_.proc.cb = &exit_hook;
	}
	static void cancel_hook(runqueue *, runqueue_task *t, int sig)
	{
		process_task &self = of(t);
		signal_child(self.rec_.proc.pid, self.group_, sig ? sig : SIGTERM);
		if constexpr (requires(D & d, int k) { d.on_cancel(k); })
			of(t).derived().on_cancel(sig ? sig : SIGTERM); // the last use of the task
	}
	// As runqueue_process_kill_cb: stop waiting for the child, then SIGKILL it (or its group).
	static void kill_hook(runqueue *, runqueue_task *t)
	{
		process_task &self = of(t);
		uloop_remove_process(self.loop_->native(), &self.rec_.proc);
		signal_child(self.rec_.proc.pid, self.group_, SIGKILL);
	}
	// The loop reaped the child and unregistered the record.
	static void exit_hook(uloop_process *p, int ws)
	{
		process_task &self = of(p);
		self.exited_ = true;
		self.status_ = ws;
		runqueue_task_complete(&self.rec_.task);
	}
	// The library may still use the task after on_complete (a kill calls the type's kill), so the
	// owner hears of the end from a timer of its own, at the next pass.
	static void complete_hook(runqueue *, runqueue_task *t)
	{
		process_task &self = of(t);
		if (self.dying_ || self.done_.pending)
			return;
		uloop_timeout_set(&self.done_, 0);
		uloop_add_timeout(self.loop_->native(), &self.done_);
	}
	static void done_hook(uloop_timeout *t)
	{
		if constexpr (requires(D & d) { d.on_done(); })
			of(t).derived().on_done(); // the last use of the task
	}

	runqueue_process rec_;
	uloop_timeout done_;
	detail::loop_hold loop_;
	bool *alive_ = nullptr;
	int status_ = 0;
	bool started_ = false;
	bool exited_ = false;
	bool dying_ = false;
	bool group_ = false;
};

} // namespace orvo

#endif
