/* SPDX-License-Identifier: ISC */
// The enclosing-record helper: from an embedded record back to the record that holds it.
#pragma once

namespace orvo
{

// The record that embeds *m as its member `field`, e.g. enclosing(s, &ustream_fd::stream).
template <class Outer, class Member> inline Outer *enclosing(Member *m, Member Outer::*field)
{
	// The member's offset, taken from an object that is never constructed; the compiler folds it.
	union probe {
		char none;
		Outer outer;
		probe() {}
		~probe() {}
	};
	probe p;
	const auto offset = reinterpret_cast<char *>(&(p.outer.*field)) - reinterpret_cast<char *>(&p.outer);
	return reinterpret_cast<Outer *>(reinterpret_cast<char *>(m) - offset);
}

} // namespace orvo
