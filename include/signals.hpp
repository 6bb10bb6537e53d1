// SPDX-License-Identifier: ISC
// <orvo/signals.hpp>: signals delivered through the loop.
#ifndef ORVO_SIGNALS_HPP
#define ORVO_SIGNALS_HPP

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <initializer_list>

#include "loop.hpp"

namespace orvo
{

// ---- signals ----

namespace detail
{
// How many live signal watches of this thread block each signal, and whether the first of them
// found it unblocked. The mask belongs to the thread, and watches may end in any order: a signal
// is unblocked when its last watch ends, and only if no one else had blocked it before.
struct signal_blocks {
	unsigned short watches[NSIG];
	bool unblock_at_end[NSIG];
};
inline thread_local signal_blocks thread_signal_blocks{};

// Blocks the signals of set for one watch more; 0 or the error number.
inline int block_signals(const sigset_t &set)
{
	sigset_t before;
	if (const int e = pthread_sigmask(SIG_BLOCK, &set, &before))
		return e;
	signal_blocks &b = thread_signal_blocks;
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&set, sig) == 1 && b.watches[sig]++ == 0)
			b.unblock_at_end[sig] = sigismember(&before, sig) != 1;
	return 0;
}

// One watch fewer for the signals of set.
inline void unblock_signals(const sigset_t &set)
{
	sigset_t ended;
	sigemptyset(&ended);
	signal_blocks &b = thread_signal_blocks;
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&set, sig) == 1 && --b.watches[sig] == 0 && b.unblock_at_end[sig])
			sigaddset(&ended, sig);
	pthread_sigmask(SIG_UNBLOCK, &ended, nullptr);
}
} // namespace detail

// Delivers signals through the loop instead of a handler: the signals are blocked in the calling
// thread while the object lives and read from a signalfd, so none is lost between a test and a
// wait. The handler is called as h(int signo) or h(signal_watch&, int signo), once per signal,
// and may destroy the object. Each signal stays blocked while any watch of it lives in the thread,
// whatever order the watches end in; the mask being the thread's, a watch ends on the thread that
// made it. Children inherit the blocked mask: a forked child should call
// unblock() before exec.
template <class F> class signal_watch
{
      public:
	signal_watch(loop &l, std::initializer_list<int> signals, F f = F())
	    : set_(make_set(signals)), w_(l, open(set_, err_), reader{this, std::move(f)})
	{
		static_assert(std::is_invocable_v<F &, signal_watch &, int> || std::is_invocable_v<F &, int>,
		              "orvo::signal_watch<H>: the handler must be callable as h(int signo) or "
		              "h(orvo::signal_watch<H> &, int signo)");
		if (w_.fd() >= 0)
			if (status s = w_.start(events::read); !s)
				err_ = s.error();
	}
	~signal_watch()
	{
		w_.release().reset();
		if (blocked_)
			detail::unblock_signals(set_);
	}
	signal_watch(const signal_watch &) = delete;
	signal_watch &operator=(const signal_watch &) = delete;

	status init_status() const { return err_ ? status::failure(err_) : status(); }
	// For a forked child before exec: the signals this object blocked, unblocked again.
	void unblock() const { pthread_sigmask(SIG_UNBLOCK, &set_, nullptr); }

      private:
	struct reader {
		signal_watch *owner;
		[[no_unique_address]] F f;
		// One signal per call: the watch is level-triggered, so the loop comes back for the next.
		void operator()(events)
		{
			signalfd_siginfo si;
			if (::read(owner->w_.fd(), &si, sizeof si) == ssize_t(sizeof si))
				detail::call(f, *owner, int(si.ssi_signo)); // the last use of the object
		}
	};

	static sigset_t make_set(std::initializer_list<int> signals)
	{
		sigset_t set;
		sigemptyset(&set);
		for (int s : signals)
			sigaddset(&set, s);
		return set;
	}
	unique_fd open(const sigset_t &set, int &err)
	{
		if (const int e = detail::block_signals(set)) {
			err = e;
			return unique_fd();
		}
		blocked_ = true;
		const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
		if (fd < 0)
			err = errno;
		return unique_fd(fd);
	}

	sigset_t set_;
	int err_ = 0;
	bool blocked_ = false;
	watch<reader> w_;
};

template <class F> signal_watch(loop &, std::initializer_list<int>, F) -> signal_watch<F>;

} // namespace orvo

#endif
