/* SPDX-License-Identifier: ISC */
// What the tests of the example programs share: running a program to its end with its output
// captured, a daemon in the background with its log in a file, a temporary directory, and loopback
// clients. Every wait is bounded.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace orvo_test
{

inline const char *example_path(const std::string &name)
{
	if (name == "orvo-echo")
		return ORVO_ECHO_BIN;
	if (name == "orvo-echo-cpp")
		return ORVO_ECHO_CPP_BIN;
	if (name == "orvo-echo-co")
		return ORVO_ECHO_CO_BIN;
	if (name == "orvo-run")
		return ORVO_RUN_BIN;
	return ORVO_ECHO_CLIENT_BIN;
}

inline long long now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Execs program (a name from examples/) with args in a forked child, standard input from /dev/null
// and the given descriptors as standard output and error; returns its pid. A cross build starts it
// through its emulator: the kernel would not run another machine's program. With max_files, the
// child's descriptor table holds at most that many.
inline pid_t spawn_example(const std::string &program, const std::vector<std::string> &args, int out, int err,
                           rlim_t max_files = 0)
{
	std::vector<std::string> words;
#ifdef ORVO_EMULATOR_COMMAND
	std::istringstream emulator_words(ORVO_EMULATOR_COMMAND);
	for (std::string w; emulator_words >> w;)
		words.push_back(w);
#endif
	words.push_back(example_path(program));
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		const int in = open("/dev/null", O_RDONLY);
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		const rlimit files{max_files, max_files};
		if (max_files && setrlimit(RLIMIT_NOFILE, &files) < 0)
			_exit(126);
		execvp(argv[0], argv.data()); // an emulator is found on PATH
		_exit(127);
	}
	return pid;
}

// Waits for the child until the deadline; kills it (SIGKILL) when it is still running then.
// Returns its wait status, or -1 when it had to be killed.
inline int wait_child(pid_t pid, long long deadline_ms)
{
	int status = 0;
	for (;;) {
		const pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return status;
		if (r < 0 && errno != EINTR)
			return -1;
		if (now_ms() >= deadline_ms) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return -1;
		}
		usleep(5000);
	}
}

struct outcome {
	int status = -1;          // wait status; -1 when the program had to be killed
	bool eof_in_time = false; // both outputs reached their end before the deadline
	long long elapsed_ms = 0; // until both outputs ended (or the deadline)
	std::string out, err;
};

// Runs the program to its end, reading its standard output and error until every process holding
// them has closed them; gives up after limit_ms.
inline outcome run_example(const std::string &program, const std::vector<std::string> &args,
                           int limit_ms = 10000)
{
	int out[2], err[2];
	outcome r;
	if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
		return r;
	const long long start = now_ms(), deadline = start + limit_ms;
	const pid_t pid = spawn_example(program, args, out[1], err[1]);
	close(out[1]);
	close(err[1]);
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	std::string *text[2] = {&r.out, &r.err};
	int open_ends = 2;
	while (open_ends > 0 && now_ms() < deadline) {
		if (poll(fds, 2, static_cast<int>(deadline - now_ms())) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[4096];
			const ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				text[i]->append(buf, static_cast<size_t>(n));
			} else if (n == 0 || errno != EINTR) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_ends--;
			}
		}
	}
	r.eof_in_time = open_ends == 0;
	r.elapsed_ms = now_ms() - start;
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);
	r.status = wait_child(pid, deadline);
	return r;
}

// A temporary directory, removed with everything in it.
struct temp_dir {
	std::string path;
	temp_dir()
	{
		char tmpl[] = "/tmp/orvo-examples.XXXXXX";
		path = mkdtemp(tmpl) ? tmpl : "";
	}
	~temp_dir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path, ignored);
	}
	std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline std::string slurp(const std::string &file)
{
	std::ifstream in(file);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// An echo daemon (orvo-echo, orvo-echo-cpp or orvo-echo-co) in the background, its standard error
// in a log file.
struct echo_daemon {
	pid_t pid = -1;
	std::string log;

	echo_daemon(const std::string &program, const temp_dir &dir, const std::vector<std::string> &args,
	            const std::string &name = "echo", rlim_t max_files = 0)
	    : log(dir / (name + ".log"))
	{
		const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		pid = spawn_example(program, args, null, fd, max_files);
		close(fd);
		close(null);
	}
	~echo_daemon() { kill_now(); }

	// Waits until the log holds text, or the daemon has exited, or limit_ms have passed.
	bool wait_for(const std::string &text, int limit_ms = 10000) const
	{
		for (const long long deadline = now_ms() + limit_ms; now_ms() < deadline; usleep(10000)) {
			if (slurp(log).find(text) != std::string::npos)
				return true;
			siginfo_t info{};
			if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
			    info.si_pid == pid)
				break; // it has exited; the log is complete
		}
		return slurp(log).find(text) != std::string::npos;
	}

	// The TCP port from the "listening on tcp ... port N" line, or 0.
	int port() const
	{
		const std::string text = slurp(log), key = " port ";
		const size_t at = text.find("listening on tcp");
		const size_t p = at == std::string::npos ? at : text.find(key, at);
		return p == std::string::npos ? 0 : atoi(text.c_str() + p + key.size());
	}

	// Waits for the daemon to exit by itself and returns its wait status (-1 after a time-out).
	int wait_exit(int limit_ms = 10000)
	{
		const int status = wait_child(pid, now_ms() + limit_ms);
		pid = -1;
		return status;
	}

	// SIGTERM, then the exit as wait_exit.
	int stop(int limit_ms = 10000)
	{
		kill(pid, SIGTERM);
		return wait_exit(limit_ms);
	}

	void kill_now()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			pid = -1;
		}
	}
};

// A blocking client socket connected to 127.0.0.1:port, or to a local socket; -1 on failure.
inline int connect_tcp(int port)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
		return fd;
	if (fd >= 0)
		close(fd);
	return -1;
}

inline int connect_local(const std::string &path)
{
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
	if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
		return fd;
	if (fd >= 0)
		close(fd);
	return -1;
}

inline bool send_all(int fd, const std::string &bytes)
{
	size_t sent = 0;
	while (sent < bytes.size()) {
		const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		sent += static_cast<size_t>(n);
	}
	return true;
}

struct received {
	std::string bytes;
	bool eof = false; // the peer closed (read returned 0)
	int error = 0;    // errno of a failed read, e.g. ECONNRESET
};

// Reads until want bytes have arrived (0: until the end), the peer closes, a read fails, or
// limit_ms have passed.
inline received receive(int fd, size_t want, int limit_ms = 10000)
{
	received r;
	for (const long long deadline = now_ms() + limit_ms; (want == 0 || r.bytes.size() < want);) {
		const long long left = deadline - now_ms();
		pollfd p{fd, POLLIN, 0};
		if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
			break;
		char buf[4096];
		const ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n == 0) {
			r.eof = true;
			break;
		}
		if (n < 0) {
			r.error = errno;
			break;
		}
		r.bytes.append(buf, static_cast<size_t>(n));
	}
	return r;
}

} // namespace orvo_test
