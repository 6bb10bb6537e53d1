# SPDX-License-Identifier: ISC
# Sourced by the benchmark scripts: bench_build BUILD_DIR TARGET... configures and builds the
# benchmark programs in BUILD_DIR from the tree in $root.
#
# The peers come as Debian builds them: -O2 with Debian's hardening flags (dpkg-buildflags with
# hardening=+all on Debian 12; their shared objects are linked with BIND_NOW and RELRO and call
# the fortified and stack-protected C library entry points). liborvo and the programs are built
# with exactly the same flags.
bench_cflags="-g -O2 -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2"
bench_ldflags="-Wl,-z,relro -Wl,-z,now"
bench_build() {
	local build=$1 cflags=$bench_cflags ldflags=$bench_ldflags
	shift
	cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_C_FLAGS_RELEASE="$cflags" -DCMAKE_CXX_FLAGS_RELEASE="$cflags" \
		-DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
		-DORVO_BUILD_BENCH=ON -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_EXAMPLES=OFF >/dev/null
	cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}
