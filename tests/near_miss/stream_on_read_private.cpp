// SPDX-License-Identifier: ISC
// expect: orvo::stream<D>: D needs void on_read(int bytes), public or with orvo::stream<D> as a friend
#include <orvo/orvo.hpp>

class s : public orvo::stream<s>
{
      public:
	using orvo::stream<s>::stream;
	void on_state() {}

      private:
	void on_read(int) {}
};

void make(orvo::loop &l)
{
	s x{l, orvo::unique_fd()};
}
