// What the SMB and RPC session targets share besides their loop: the edit
// an input makes to one server message, the fixed random bytes and time
// that make every input give the same tokens, keys and signatures in every
// run, and the message edits that do not depend on the protocol.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <korvi/util_time.h>

namespace korvi::fuzz {

// Changes the server's message of the step `step`: op's low bits choose
// the change, its top bit puts it before the message is protected.
struct edit {
	uint8_t step, op, x, y, z;
	uint16_t xy() const { return (uint16_t)(x | y << 8); }
};

// The state of the fixed random bytes: process-wide, one target's thread
// at a time, set to 1 before each input.
inline uint32_t rnd_state;
inline void fixed_random(uint8_t *out, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		rnd_state = rnd_state * 1103515245u + 12345u;
		out[i] = (uint8_t)(rnd_state >> 16);
	}
}
inline NTTIME fixed_now()
{
	return 133000000000000000ull;
}

inline void quiet(void *, int, const char *) {}

// An edit whose op has this bit also cuts the delivery of its message:
// the bytes up to the cut go out, the rest only once the client has taken
// them, so that the message reaches it in two reads (the rest, with what
// the server sent meanwhile, in the second).
// An op of that bit alone is the cut and nothing else: a session whose
// edits are all such cuts must complete as one without edits does.
constexpr uint8_t kCutDelivery = 0x40;

inline bool only_cuts(const std::vector<edit> &edits)
{
	for (const edit &e : edits)
		if (e.op != kCutDelivery)
			return false;
	return true;
}

// Calls f with each edit of step that changes its message (a cut alone
// changes none).
template <typename F> void each_edit_of(const std::vector<edit> &edits, unsigned step, F f)
{
	for (const edit &e : edits)
		if (e.step == step && e.op != kCutDelivery)
			f(e);
}

// The edit of step that also cuts its message's delivery (the last one
// when several do), or NULL.
inline const edit *cut_edit_of(const std::vector<edit> &edits, unsigned step)
{
	const edit *cut = nullptr;
	for (const edit &e : edits)
		if (e.step == step && (e.op & kCutDelivery) != 0)
			cut = &e;
	return cut;
}

// The server's outgoing bytes (out, the stream from `sent` on) with the
// cuts the input chose.
struct split_delivery {
	size_t sent = 0;
	std::vector<size_t> cuts; // positions in the stream, increasing

	// A cut inside out[from, to), the bytes a message just added, at a
	// place the edit's fields choose.
	void cut_in(size_t from, size_t to, const edit &e)
	{
		if (to < from + 2)
			return;
		size_t at = sent + from + 1 + ((size_t)e.xy() * 31 + e.z) % (to - from - 1);
		cuts.insert(std::upper_bound(cuts.begin(), cuts.end(), at), at);
	}
	// Sends what may go now to fd (client_fd the client's end); true when
	// bytes moved. A server about to close (hold false) sends all it has.
	bool send_out(int fd, int client_fd, std::vector<uint8_t> &out, bool hold = true)
	{
		bool moved = false;
		if (!hold)
			cuts.clear();
		while (!out.empty()) {
			while (!cuts.empty() && cuts.front() < sent)
				cuts.erase(cuts.begin());
			if (!cuts.empty() && cuts.front() == sent) {
				int unread = 0;
				if (ioctl(client_fd, SIOCINQ, &unread) == 0 && unread > 0)
					break;
				cuts.erase(cuts.begin());
			}
			size_t n = out.size();
			if (!cuts.empty())
				n = std::min(n, cuts.front() - sent);
			ssize_t w = send(fd, out.data(), n, MSG_NOSIGNAL);
			if (w <= 0)
				break;
			out.erase(out.begin(), out.begin() + w);
			sent += (size_t)w;
			moved = true;
		}
		return moved;
	}
};

// What an edit makes of the message beyond its bytes.
struct message_fate {
	bool closed = false, twice = false, drop = false, hold = false;
};

// An edit after protection that any framed protocol takes the same way: a
// byte set or flipped, the message cut or lengthened, the connection
// closed, the message sent twice, dropped or held back; any other op is
// the protocol's own field edit.
template <typename FieldEdit>
void framed_edit(const edit &e, std::vector<uint8_t> &m, message_fate &fate, FieldEdit field_edit)
{
	size_t n = m.size();
	switch (e.op & 0x0f) {
	case 0:
		if (n > 0)
			m[e.xy() % n] = e.z;
		break;
	case 1:
		if (n > 0)
			m[e.xy() % n] ^= (uint8_t)(e.z | 1);
		break;
	case 3:
		if (n > 0)
			m.resize(e.xy() % n);
		break;
	case 4:
		fate.closed = true;
		break;
	case 5:
		fate.twice = true;
		break;
	case 6:
		fate.drop = true;
		break;
	case 7:
		fate.hold = true;
		break;
	case 8:
		// a frame length that disagrees with what follows
		if (n > 0)
			m.resize(n + e.z);
		break;
	default:
		field_edit(e, m);
		break;
	}
}

} // namespace korvi::fuzz
