// A connection on one end of a socket pair; the test plays the server on the
// other end, reading the client's PDUs and writing replies it builds itself.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/smb2_signing.h>
#include <korvi/smbXcli_base.h>

#include "smb/internal.h"

namespace korvi::smb::test {

using bytes = std::vector<uint8_t>;

inline void put16(bytes &b, size_t ofs, uint16_t v)
{
	put_le16(b.data() + ofs, v);
}
inline void put32(bytes &b, size_t ofs, uint32_t v)
{
	put_le32(b.data() + ofs, v);
}
inline void put64(bytes &b, size_t ofs, uint64_t v)
{
	put_le64(b.data() + ofs, v);
}

// One SMB2 response: header fields and the body (dynamic part included).
struct smb2_reply {
	uint16_t opcode = 0;
	uint32_t status = 0;
	uint16_t credits = 1;
	uint32_t flags = SMB2_HDR_FLAG_REDIRECT;
	uint64_t mid = 0;
	uint64_t async_id = 0;
	uint32_t tid = 0;
	uint64_t sid = 0;
	bytes body;
};

inline bytes smb2_build(const smb2_reply &r)
{
	bytes b(64 + r.body.size(), 0);
	b[0] = 0xFE;
	b[1] = 'S';
	b[2] = 'M';
	b[3] = 'B';
	put16(b, 4, 64);
	put32(b, 8, r.status);
	put16(b, 12, r.opcode);
	put16(b, 14, r.credits);
	put32(b, 16, r.flags);
	put64(b, 24, r.mid);
	if (r.flags & SMB2_HDR_FLAG_ASYNC) {
		put64(b, 32, r.async_id);
	} else {
		put32(b, 36, r.tid);
	}
	put64(b, 40, r.sid);
	memcpy(b.data() + 64, r.body.data(), r.body.size());
	return b;
}

// A body of the given structure size (low bit set when it has a dynamic part).
inline bytes body_of(uint16_t structure_size, size_t len)
{
	bytes b(len, 0);
	if (len >= 2)
		put16(b, 0, structure_size);
	return b;
}

inline void sign(bytes &pdu, DATA_BLOB key, enum protocol_types proto)
{
	struct iovec iov[2] = {{pdu.data(), 64}, {pdu.data() + 64, pdu.size() - 64}};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_signing_sign_pdu(key, proto, iov, 2)));
}

// Joins responses into one compound, padding all but the last to 8 bytes.
inline bytes compound(std::vector<bytes> parts)
{
	bytes out;
	for (size_t i = 0; i < parts.size(); i++) {
		bytes p = parts[i];
		if (i + 1 < parts.size()) {
			while (p.size() % 8)
				p.push_back(0);
			put32(p, 20, uint32_t(p.size()));
		}
		out.insert(out.end(), p.begin(), p.end());
	}
	return out;
}

inline bytes frame(const bytes &pdu)
{
	bytes f(4 + pdu.size());
	f[0] = 0;
	put_be24(f.data() + 1, uint32_t(pdu.size()));
	memcpy(f.data() + 4, pdu.data(), pdu.size());
	return f;
}

// When a request ran its callback (set with kloop_req_set_callback(req,
// note_end, &ended_at)).
struct ended_at {
	bool ended = false;
	std::chrono::steady_clock::time_point at;
};

inline void note_end(kloop_req *req)
{
	auto *e = static_cast<ended_at *>(kloop_req_callback_data_void(req));
	e->ended = true;
	e->at = std::chrono::steady_clock::now();
}

inline double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
	return std::chrono::duration<double, std::milli>(to - from).count();
}

inline void wake_noop(kloop_context *, kloop_timer *, struct timeval, void *) {}

class Harness {
public:
	explicit Harness(enum smb_signing_setting signing = SMB_SIGNING_DEFAULT, uint32_t smb1_caps = 0)
	{
		mem = hpool_new(nullptr);
		ev = korvi_kloop_context_init(mem);
		int fds[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		peer_fd = fds[1];
		conn = smbXcli_conn_create(mem, fds[0], "peer", signing, smb1_caps, nullptr, 0);
		EXPECT_NE(conn, nullptr);
	}
	~Harness()
	{
		hpool_free(mem);
		close(peer_fd);
	}
	Harness(const Harness &) = delete;
	Harness &operator=(const Harness &) = delete;

	// Pretends negotiation ended at proto with the given server capabilities.
	void as_smb2(enum protocol_types proto, uint32_t caps = 0, uint16_t cipher = 0)
	{
		conn->protocol = proto;
		conn->min_protocol = conn->max_protocol = proto;
		conn->smb2.server.capabilities = caps;
		conn->smb2.server.cipher = cipher;
		conn->dispatch_incoming = smb2cli_conn_dispatch_reply;
	}

	bool peer_readable(int timeout_ms = 0)
	{
		struct pollfd p = {peer_fd, POLLIN, 0};
		return poll(&p, 1, timeout_ms) == 1;
	}

	// Runs the loop until the client has written a whole PDU, returns it
	// without its frame header.
	bytes read_pdu()
	{
		for (int i = 0; i < 1000 && !peer_readable(); i++) {
			if (conn->read_smb_req == nullptr && kloop_queue_length(conn->outgoing) == 0 &&
			    !peer_readable(50))
				break; // nothing queued: the client will not write
			kloop_loop_once(ev);
		}
		if (!peer_readable(0)) {
			ADD_FAILURE() << "the client sent nothing";
			return bytes(64, 0);
		}
		uint8_t hdr[4];
		read_full(hdr, 4);
		bytes pdu(be24(hdr + 1));
		read_full(pdu.data(), pdu.size());
		return pdu;
	}

	void send_raw(const bytes &b)
	{
		size_t done = 0;
		while (done < b.size()) {
			ssize_t n = write(peer_fd, b.data() + done, b.size() - done);
			ASSERT_GT(n, 0);
			done += size_t(n);
		}
	}
	void send_pdu(const bytes &pdu) { send_raw(frame(pdu)); }

	// Runs the loop until req is no longer in progress.
	void wait(kloop_req *req)
	{
		for (int i = 0; i < 1000 && kloop_req_is_in_progress(req); i++)
			kloop_loop_once(ev);
		ASSERT_FALSE(kloop_req_is_in_progress(req));
	}
	// Runs the loop until done() holds, at most bound_ms: a timer wakes
	// each turn that nothing else does, so a request that never ends
	// fails the test instead of hanging it.
	template <typename Done>
	bool run_until(Done done, long bound_ms = 1000)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
		while (!done()) {
			if (std::chrono::steady_clock::now() >= end)
				return false;
			HPOOL_CTX *tmp = hpool_new(mem);
			kloop_add_timer(ev, tmp, kloop_timeval_current_ofs(0, 20 * 1000), wake_noop, nullptr);
			kloop_loop_once(ev);
			hpool_free(tmp);
		}
		return true;
	}
	// Runs the loop a few turns (to let a sent reply be dispatched).
	void spin(int turns = 4)
	{
		for (int i = 0; i < turns; i++) {
			struct pollfd p = {conn->sock_fd, POLLIN, 0};
			if (conn->sock_fd == -1 || poll(&p, 1, 50) != 1)
				return;
			kloop_loop_once(ev);
		}
	}

	HPOOL_CTX *mem = nullptr;
	kloop_context *ev = nullptr;
	smbXcli_conn *conn = nullptr;
	int peer_fd = -1;

private:
	void read_full(uint8_t *p, size_t n)
	{
		size_t done = 0;
		while (done < n) {
			ssize_t r = read(peer_fd, p + done, n - done);
			ASSERT_GT(r, 0);
			done += size_t(r);
		}
	}
};

inline uint64_t mid_of(const bytes &pdu)
{
	return le64(pdu.data() + SMB2_HDR_MESSAGE_ID);
}
inline uint16_t opcode_of(const bytes &pdu)
{
	return le16(pdu.data() + SMB2_HDR_OPCODE);
}

// A reply PDU: header (32 bytes) of cmd/mid, then blocks of words and bytes.
struct smb1_block {
	bytes words;
	bytes data;
};

inline bytes smb1_reply(uint8_t cmd, uint16_t mid, uint32_t status, bool nt_status, std::vector<smb1_block> blocks)
{
	bytes b(32, 0);
	b[0] = 0xFF, b[1] = 'S', b[2] = 'M', b[3] = 'B';
	b[4] = cmd;
	put32(b, 5, status);
	b[9] = 0x80;
	put16(b, 10, nt_status ? 0x4000 : 0);
	put16(b, 30, mid);
	for (size_t i = 0; i < blocks.size(); i++) {
		smb1_block &blk = blocks[i];
		if (i + 1 < blocks.size()) {
			// Link the AndX chain: next command byte and the next WCT offset.
			size_t next = b.size() + 1 + blk.words.size() + 2 + blk.data.size();
			blk.words[0] = 0x2E;
			put16(blk.words, 2, uint16_t(next));
		} else if (blocks.size() > 1 && blk.words.size() >= 4) {
			blk.words[0] = 0xFF;
		}
		b.push_back(uint8_t(blk.words.size() / 2));
		b.insert(b.end(), blk.words.begin(), blk.words.end());
		b.push_back(uint8_t(blk.data.size()));
		b.push_back(uint8_t(blk.data.size() >> 8));
		b.insert(b.end(), blk.data.begin(), blk.data.end());
	}
	return b;
}

inline void as_nt1(Harness &h, uint32_t caps = 0x40)
{
	h.conn->protocol = PROTOCOL_NT1;
	h.conn->smb1.capabilities = caps;
	h.conn->smb1.max_xmit = 4096;
	h.conn->smb1.server.max_mux = 50;
	h.conn->dispatch_incoming = smb1cli_conn_dispatch_incoming;
}

inline uint16_t mid1(const bytes &pdu)
{
	return le16(pdu.data() + 30);
}

} // namespace korvi::smb::test
