// SPDX-License-Identifier: ISC
// Logging from several threads: every message reaches standard error whole, with its identity,
// and none is lost, while the set-up is undone and run again meanwhile.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <orvo/ulog.h>

#include "support.h"

namespace
{

constexpr int threads = 8;
constexpr int lines_per_thread = 2000;

// The padding makes each line long enough that a line written in pieces would show.
const std::string padding(120, '.');

void log_lines(int thread)
{
	for (int i = 0; i < lines_per_thread; i++) {
		// Undone now and then, so that set-ups run again while other threads log.
		if (i % 100 == 50)
			ulog_close();
		ulog(LOG_INFO, "thread %d line %d %s\n", thread, i, padding.c_str());
	}
}

TEST(ThreadsLog, EveryLineOfEveryThreadArrivesWholeWithItsIdentity)
{
	EXPECT_CHILD_OK([] {
		char path[] = "/tmp/orvo-threads-log.XXXXXX";
		const int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		unlink(path);
		ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);

		ulog_open(ULOG_TO_STDERR, LOG_USER, "worker");
		std::thread t[threads];
		for (int i = 0; i < threads; i++)
			t[i] = std::thread(log_lines, i);
		for (auto &th : t)
			th.join();

		std::string all;
		char buf[65536];
		ssize_t n;
		lseek(fd, 0, SEEK_SET);
		while ((n = read(fd, buf, sizeof(buf))) > 0)
			all.append(buf, static_cast<size_t>(n));
		close(fd);

		std::vector<std::vector<int>> seen(threads, std::vector<int>(lines_per_thread, 0));
		int torn = 0;
		size_t at = 0;
		std::string example;
		while (at < all.size()) {
			size_t end = all.find('\n', at);
			if (end == std::string::npos)
				end = all.size();
			const std::string line = all.substr(at, end - at);
			at = end + 1;
			int thread = -1, i = -1, used = 0;
			const bool whole =
			    sscanf(line.c_str(), "worker: thread %d line %d %n", &thread, &i, &used) == 2 &&
			    thread >= 0 && thread < threads && i >= 0 && i < lines_per_thread &&
			    line.compare(static_cast<size_t>(used), std::string::npos, padding) == 0;
			if (whole)
				seen[thread][i]++;
			else if (torn++ == 0)
				example = line;
		}
		EXPECT_EQ(torn, 0) << "torn lines, e.g. \"" << example << "\"";
		int lost = 0, doubled = 0;
		for (const auto &per_thread : seen)
			for (int count : per_thread) {
				lost += count == 0;
				doubled += count > 1;
			}
		EXPECT_EQ(lost, 0) << "of " << threads * lines_per_thread << " lines";
		EXPECT_EQ(doubled, 0);
	});
}

} // namespace
