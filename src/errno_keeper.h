/* SPDX-License-Identifier: ISC */
// The errno keeper, for clean-up calls made after a failure the caller is to see.
#pragma once

#include <errno.h>

namespace orvo
{

// Puts errno back as it was when the keeper was made, on restore() and when it goes out of scope,
// so that clean-up calls do not replace the error number the caller is to see.
struct errno_keeper {
	int saved = errno;
	void restore() const { errno = saved; }
	~errno_keeper() { restore(); }
};

} // namespace orvo
