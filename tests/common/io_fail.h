// I/O-failure testing of the key-value engine: the engine's reads, writes,
// flushes and size changes on one database descriptor are counted from 1
// while a switch is armed, and the Nth call of the kind a fault applies to
// fails (EIO, ENOSPC) or moves only half its bytes (a short read or write).
// A process may also end itself (_exit) at a later call, as one killed while
// it handles the failure. While an io_fail_switch lives, every flush of
// every descriptor is counted and reported done without waiting for the
// disk (the file's durability is not what these tests are about).
//
// The switch is process-wide: one at a time, in one thread.
#pragma once

namespace korvi::test {

enum class io_fault {
	eio,     // any call fails with EIO
	enospc,  // a write, flush or size change fails with ENOSPC
	short_io // a read or write moves only half its bytes
};

const char *io_fault_name(io_fault how);

class io_fail_switch {
public:
	// arm's fd for every descriptor (an open's, not known before it).
	static constexpr int any_fd = -2;

	io_fail_switch();
	~io_fail_switch();
	io_fail_switch(const io_fail_switch &) = delete;
	io_fail_switch &operator=(const io_fail_switch &) = delete;

	// From now on the calls on fd that how applies to are counted; the
	// at-th fails (0: none fails, the calls are only counted). exit_after
	// > 0: the exit_after-th call on fd after the failure, of any kind, is
	// not made: the process ends there with _exit(exit_code).
	void arm(int fd, long at, io_fault how, long exit_after = 0, int exit_code = 77);
	// No call fails or counts from now on; fired and calls stay as they were.
	void disarm();
	// Whether the armed call was reached (and failed) since arm.
	bool fired() const;
	// The calls counted since arm.
	long calls() const;
};

} // namespace korvi::test
