// The records of the SMB transport shared by its sources.
#pragma once

#include <korvi/smbXcli_base.h>
#include <korvi/smb2_signing.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>

#include "smb/wire.h"
#include "hpool/hpool_internal.h"
#include "kloop/blocking.h"
#include "tsocket/async/writev_progress.h"

struct smb_signing_state;
struct smb_trans_enc_state;
namespace korvi::smb {
struct pending_seal;
struct req_dialect;
}

typedef NTSTATUS (*smbXcli_dispatch_fn)(struct smbXcli_conn *conn, HPOOL_CTX *tmp_mem, uint8_t *inbuf);

// An unsolicited SMB2 break (message id all ones, command 0x0012) that no
// request waits for; the PDU is only valid during the call.
typedef void (*smbXcli_break_fn)(void *private_data, struct smbXcli_conn *conn, const struct iovec *reply);

// A submitted SMB2 request that left without its reply: the reply, when it
// comes, is counted for its credits and discarded.
struct smb2cli_tombstone {
	uint64_t message_id;
	uint16_t charge;
};

struct smbXcli_conn {
	int sock_fd;
	struct sockaddr_storage local_ss;
	struct sockaddr_storage remote_ss;
	const char *remote_name;

	struct kloop_queue *outgoing;
	// Requests waiting for a reply in submission order: `pending` is an hpool
	// chunk of `pending_capacity` slots; the used ones lie in
	// [pending_begin, pending_end), those of requests that left are null, and
	// `num_pending` requests are live. Replies find their request through
	// `pending_idx`: two chained hash tables of `pending_idx_size` buckets
	// each, by SMB1 MID and by SMB2 message id, chains in submission order.
	// A request is in the table of its own dialect only: indexed under the
	// other one's key, every request would share key 0 and one chain.
	struct kloop_req **pending;
	size_t num_pending;
	size_t pending_capacity;
	size_t pending_begin;
	size_t pending_end;
	struct kloop_req **pending_idx;
	size_t pending_idx_size;
	struct kloop_req *read_smb_req;
	struct kloop_req *suicide_req;

	enum protocol_types min_protocol;
	enum protocol_types max_protocol;
	enum protocol_types protocol;
	bool allow_signing;
	bool desire_signing;
	bool mandatory_signing;

	// The server's progress (progress.cpp), in monotonic milliseconds:
	// when it last answered one of our requests or read what we sent;
	// while a large sealed message comes in, when its last bytes came
	// (sealed_ms, 0 otherwise: whose reply it is shows once it is whole).
	// The write side's count: bytes of finished writes; at the last look,
	// the bytes written, the bytes the peer had acknowledged and the window
	// it advertised, what the socket's queue held, and whether a write was
	// waiting. The timer of
	// those looks, which also hands the reader bytes held below its
	// receive mark, hangs on the pending array.
	int64_t progress_ms;
	int64_t sealed_ms;
	// Bytes of a message too short yet to tell whose it is (its header
	// not whole) came last at unjudged_ms (0: none): they hold a request's
	// time-out off, as a server that trickles a reply is still answering,
	// unless a message turned out to be no reply (at idle_ms) since the
	// server last made progress; so messages that are no replies stretch
	// no wait by more than one header's bytes.
	int64_t unjudged_ms;
	int64_t idle_ms;
	int64_t looked_ms; // when the last look was
	// A due look handed the reader bytes that waited below its mark: the
	// reader dates them from when the socket says they came, not from when
	// it took them (the silence would otherwise count from the hand-over).
	bool handed_below_mark;
	uint64_t sent_done;
	uint64_t sent_seen;
	uint64_t acked_seen;
	uint32_t window_seen;
	int outq_seen;
	bool send_waited;
	struct kloop_timer *look_timer;

	smbXcli_dispatch_fn dispatch_incoming;
	// A blocking request on it waited out its time-out (run_blocking): the
	// connection layer's users no longer wait for this server.
	bool request_timed_out;

	struct {
		struct {
			uint32_t capabilities;
			uint32_t max_xmit;
		} client;
		struct {
			uint32_t capabilities;
			uint32_t max_xmit;
			uint16_t max_mux;
			uint16_t security_mode;
			bool readbraw;
			bool writebraw;
			bool lockread;
			bool writeunlock;
			uint32_t session_key;
			struct GUID guid;
			DATA_BLOB gss_blob;
			uint8_t challenge[8];
			const char *workgroup;
			const char *name;
			int time_zone;
			NTTIME system_time;
		} server;
		uint32_t capabilities;
		uint32_t max_xmit;
		uint16_t mid;
		struct smb_signing_state *signing;
		struct smb_trans_enc_state *trans_enc;
		struct kloop_req *read_braw_req;
	} smb1;

	struct {
		struct {
			uint32_t capabilities;
			uint16_t security_mode;
			struct GUID guid;
		} client;
		struct {
			uint32_t capabilities;
			uint16_t security_mode;
			struct GUID guid;
			uint32_t max_trans_size;
			uint32_t max_read_size;
			uint32_t max_write_size;
			NTTIME system_time;
			NTTIME start_time;
			DATA_BLOB gss_blob;
			uint16_t cipher;
		} server;
		uint64_t mid;
		uint16_t cur_credits;
		uint16_t max_credits;
		uint32_t cc_chunk_len;
		uint32_t cc_max_chunks;
		uint8_t io_priority;
		uint8_t preauth_sha512[64];
		struct smb2cli_tombstone *tombstones;
		size_t num_tombstones;
		smbXcli_break_fn break_fn;
		void *break_private;
		// Sealed-message buffers no request holds, kept for the next ones
		// so that a stream of large encrypted writes allocates nothing per
		// request: as many as a full pipeline of writes returns at once
		// while requests are in flight, a couple once none is.
		uint8_t *sealed_spare[32];
	} smb2;

	struct smbXcli_session *sessions;
};

// Nonce counters of one SMB3 session, shared by every copy of it so that
// no two copies ever seal with the same nonce.
struct smb2cli_nonce {
	uint64_t random_part;
	uint64_t high_limit;
	uint64_t high;
	uint64_t low;
};

struct smb2cli_session {
	uint64_t session_id;
	uint16_t session_flags;
	DATA_BLOB application_key;
	DATA_BLOB signing_key;
	bool should_sign;
	bool should_encrypt;
	DATA_BLOB encryption_key;
	DATA_BLOB decryption_key;
	struct smb2cli_nonce *nonce;
	uint16_t channel_sequence;
	bool replay_active;
};

struct smbXcli_session {
	struct smbXcli_session *prev, *next;
	struct smbXcli_conn *conn;

	struct {
		uint16_t session_id;
		uint16_t action;
		DATA_BLOB application_key;
		bool protected_key;
	} smb1;

	struct smb2cli_session *smb2;

	struct {
		DATA_BLOB signing_key;
		uint8_t preauth_sha512[64];
	} smb2_channel;

	bool disconnect_expired;
	// The requests made on it that are still held (see req_watch).
	struct smbXcli_req_state *reqs;
};

struct smbXcli_tcon {
	bool is_smb1;
	// The requests made on it that are still held (see req_watch).
	struct smbXcli_req_state *reqs;
	uint32_t fs_attributes;

	struct {
		uint16_t tcon_id;
		uint16_t optional_support;
		uint32_t maximal_access;
		uint32_t guest_maximal_access;
		char *service;
		char *fs_type;
	} smb1;

	struct {
		uint32_t tcon_id;
		uint8_t type;
		uint32_t flags;
		uint32_t capabilities;
		uint32_t maximal_access;
		bool should_sign;
		bool should_encrypt;
	} smb2;
};

struct smbXcli_req_state {
	struct kloop_context *ev;
	// unwatched: the connection's release ends every request it holds and takes it out of its pending set
	struct smbXcli_conn *conn;
	struct smbXcli_session *session;
	struct smbXcli_tcon *tcon;
	// The request itself, and its places in the lists of its session and
	// tree connection: either may be freed while it is held (req_watch).
	struct kloop_req *req;
	struct smbXcli_req_state *session_prev, *session_next;
	struct smbXcli_req_state *tcon_prev, *tcon_next;
	// Its session was freed while it was held: an SMB2 request is not
	// sent, not cancelled, and its reply, which only the session's keys
	// could check, ends it with NT_STATUS_REQUEST_ABORTED.
	bool session_gone;
	// The engine that built the request, through which the transport ends
	// it (set at creation, never null).
	const korvi::smb::req_dialect *dialect;

	uint8_t length_hdr[4];
	bool one_way;
	// Its bound on the server's silence (progress.cpp): the time-out, when
	// it began to count, the call it belongs to (0: none), and the timer.
	uint32_t silence_ms;
	int64_t silence_from_ms;
	uint64_t call_gen;
	struct kloop_timer *silence_timer;
	// Its time-out fell due and the connection looked; the reader takes
	// what the look found below its mark before the silence is decided.
	bool due_looked;
	// Place in the pending set: the slot in conn->pending, the table it is
	// indexed in (by SMB1 MID for an SMB1 request, else by SMB2 message
	// id), the key it is indexed under and the next request of its chain.
	bool pending_linked;
	bool by_smb1_mid;
	size_t pending_slot;
	uint64_t pending_key;
	struct kloop_req *pending_next;
	uint8_t *inbuf;
	struct kloop_req *write_req;
	struct iovec *write_iov; // what write_req writes, owned by the request
	// The request ended (its reply came, or it was given up) with part of
	// its PDU on the wire and the rest never to follow: the connection is
	// ended, and a reply that claims success is not believed.
	bool write_cut;

	struct {
		uint8_t hdr[korvi::smb::HDR_WCT + 1];
		uint16_t fixed_mid;
		uint16_t *vwv;
		uint8_t bytecount_buf[2];
#define MAX_SMB_IOV 10
		struct iovec iov[4 + MAX_SMB_IOV];
		int iov_count;
		bool one_way_seqnum;
		uint32_t seqnum;
		// An AndX chain: its members in order, kept by the first member
		// while the chain is whole, and in every member the first one.
		// Taken apart (smb1_chain_take) before any member is ended.
		struct kloop_req **chained_requests;
		struct kloop_req *chain_head;
		uint8_t recv_cmd;
		// the reply is a raw read's bytes, with no header: told apart by
		// this, not by recv_cmd, which a header's command byte may give
		// any value
		bool recv_raw;
		NTSTATUS recv_status;
		struct iovec *recv_iov;
	} smb1;

	struct {
		const uint8_t *fixed;
		uint16_t fixed_len;
		const uint8_t *dyn;
		uint32_t dyn_len;
		uint8_t transform[SMB2_TF_HDR_SIZE];
		uint8_t hdr[korvi::smb::SMB2_HDR_BODY];
		uint8_t pad[7];
		struct iovec *recv_iov;
		uint32_t max_dyn_len;
		uint16_t credit_charge;
		uint16_t charge; // credits this request took at submission
		bool submitted;
		bool should_sign;
		bool should_encrypt;
		uint64_t encryption_session_id;
		bool signing_skipped;
		bool notify_async;
		bool got_async;
		uint16_t cancel_flags;
		uint64_t cancel_mid;
		uint64_t cancel_aid;
		uint8_t *sealed; // the sealed PDU, in a buffer the connection lends until it is sent
		// A later member of a compound: the message id of its first member,
		// whose write carries it (conn.cpp, drop_write).
		bool in_compound;
		uint64_t compound_mid;
		bool heads_compound; // the first member of a compound of two or more
		// What sealing it at its turn needs, until then (smb2_req.cpp).
		korvi::smb::pending_seal *seal;
	} smb2;
};

namespace korvi::smb {

// The server's silence (progress.cpp). Monotonic milliseconds.
int64_t monotonic_ms() noexcept;
// When the last bytes from conn's peer came, as the socket tells (now where
// it does not).
int64_t data_came_ms(smbXcli_conn *conn) noexcept;
// The server made progress on conn: a reply to one of its requests came
// in part or whole, or the peer took bytes we sent.
void conn_progress(smbXcli_conn *conn) noexcept;
// The same, at at_ms, where it is known to have been earlier than now; an
// earlier time than the last progress changes nothing.
void conn_progress_at(smbXcli_conn *conn, int64_t at_ms) noexcept;
// How many looks connections made at their sockets, for the tests.
extern std::atomic<uint64_t> conn_looks_made;
// When a wait on conn that began at from_ms has been silent for
// timeout_ms: from the later of its start and the server's last progress.
int64_t conn_silence_end(const smbXcli_conn *conn, int64_t from_ms, uint32_t timeout_ms) noexcept;
// Bounds req's wait by timeout_ms (0: none) of silence on its connection
// and, sent under a call's bound, by that bound; the request times out at
// the end. False when out of memory (the request has then failed).
bool req_bound_silence(kloop_req *req, uint32_t timeout_ms) noexcept;
// A write goes out on conn, or its read waits for a receive mark: looks
// now and then how far the writes have got and what came in below the
// mark, while requests wait. False when out of memory.
bool conn_watch(smbXcli_conn *conn, kloop_context *ev) noexcept;
// A look at conn's outstanding read (conn.cpp): whether it waits for a
// receive mark, whether bytes are held below it, and what the message
// they belong to is. With hand_over, or where the message is not judged
// yet, the held bytes go to the reader at the loop's next turn.
struct read_look {
	enum kind : uint8_t { idle, answer, sealed, unknown };
	bool waits;
	bool held;
	kind verdict;
};
read_look conn_read_look(smbXcli_conn *conn, bool hand_over) noexcept;
// The bound of one call on this thread: every request it sends ends once
// the server has made no progress for timeout_ms since the call began or
// since its last progress (probe, new connection and operation together).
// A bound already running stays (false); 0 sets none.
bool call_bound_begin(uint32_t timeout_ms) noexcept;
void call_bound_end() noexcept;
bool call_bound_running() noexcept;
// What is left of the running bound (INT64_MAX without one; <= 0 spent).
int64_t call_bound_left_ms() noexcept;

// Connection internals used across the request engines. Everything here
// runs on the thread that owns the connection (the thread rule of the
// public headers) and takes no lock: the connection, its sessions and its
// requests are one thread's objects.

// True once the negotiate settled on an SMB1 dialect.
bool conn_is_smb1(const smbXcli_conn *conn);
// The pending set: the oldest request, and the oldest SMB1 request with a
// given MID or SMB2 request with a given message id (null when none), found
// without walking it. The requests stay their callers'; the set only
// points at them, and a request leaves it (smbXcli_req_unset_pending, or
// its cleanup) before it is freed.
kloop_req *pending_first(smbXcli_conn *conn);
kloop_req *pending_by_smb1_mid(smbXcli_conn *conn, uint16_t mid);
kloop_req *pending_by_smb2_mid(smbXcli_conn *conn, uint64_t message_id);
// Re-indexes a pending request whose SMB1 MID changed; a request not in
// the set is left alone.
void pending_rekey_smb1(kloop_req *req);
// An SMB1 request answered in SMB2 (the negotiate): from now on it is found
// by its SMB2 message id.
void pending_rekey_smb2(kloop_req *req);
// The dialects' reply dispatchers (conn->dispatch_incoming): inbuf is one
// whole PDU on tmp_mem, which the caller frees after the call; a request
// that takes the reply moves or references inbuf. NT_STATUS_RETRY: read
// the next PDU; NT_STATUS_OK: every request was answered; any other
// status ends the connection with it (the caller disconnects).
NTSTATUS smb2_dispatch(smbXcli_conn *conn, HPOOL_CTX *tmp_mem, uint8_t *inbuf);
NTSTATUS smb1_dispatch(smbXcli_conn *conn, HPOOL_CTX *tmp_mem, uint8_t *inbuf);
// The session of conn with that SMB2 id, or null; the connection's list
// owns it.
smbXcli_session *session_by_smb2_id(smbXcli_conn *conn, uint64_t session_id);
// Writes the PDU of req (iov, count) through the connection's queue. The
// ranges must stay valid until the write ends (they belong to req's
// state); the write hangs on req's state and is freed with it. False when
// out of memory, nothing queued. A request that ends while its write has
// sent part of the PDU ends the connection (conn.cpp, drop_write).
// prepare (may be null) runs at the write's turn and may rewrite the
// vector; its failure fails the write, which ends the connection.
bool conn_start_write(smbXcli_conn *conn, kloop_req *req, struct iovec *iov, int count,
                      korvi::async::writev_prepare_fn prepare = nullptr, void *prepare_data = nullptr);
// What the transport (conn.cpp) asks of the engine that built a request
// (smb1_req.cpp, smb2_req.cpp), so that it knows none of a dialect's
// shapes: SMB1 chains and raw reads, SMB2 tombstones.
struct req_dialect {
	// The request's cleanup runs: it was answered, or given up
	// (`given_up`: failed, timed out or freed). Ends what ends with it
	// (the other members of an SMB1 chain, callbacks deferred) and drops
	// what the dialect keeps for it. True when part of a PDU is on the
	// wire whose rest now never follows: the caller ends the connection
	// once the request has left the pending set.
	bool (*end)(kloop_req *req, bool given_up);
	// A request given up while it waits, just before it leaves the
	// pending set: true when the next message on the stream is its own
	// and no other request may take it (the caller ends the connection).
	bool (*leave)(kloop_req *req);
	// Sends the dialect's cancel for req (a request of its own under
	// req's state, freed when answered or with req); false when it could
	// not be sent (out of memory, connection gone). The request itself
	// goes on and ends with the server's answer or its time-out.
	bool (*cancel)(kloop_req *req);
	// The connection ends: req, the oldest pending request, and every
	// request that ends with it leave the pending set, and with a status
	// other than NT_STATUS_OK end with it (callbacks deferred).
	void (*disconnect)(kloop_req *req, NTSTATUS status);
};
extern const req_dialect smb1_req_dialect;
extern const req_dialect smb2_req_dialect;

// The MID an SMB1 request is found by: the fixed one of a request with
// more replies to come, else its header's.
inline uint16_t smb1_mid_of(const smbXcli_req_state *state)
{
	return state->smb1.fixed_mid != 0 ? state->smb1.fixed_mid : le16(state->smb1.hdr + HDR_MID);
}
// The dispatchers' smbXcli_req_unset_pending for a request that a reply
// matched. A reply to a request that is not yet wholly on the wire (still
// queued, or half sent) cannot be its answer: the request is marked
// write_cut, so that its caller gets no success from it, and the
// connection ends.
void req_answered(kloop_req *req);

// Puts state (of req) in the lists of its session and tree connection,
// whose free makes it forget the object (see session_gone; the tree
// connection gave it only its id, which its header keeps); the request
// leaves both lists when its state record goes. Nothing is ended there:
// the caller may be freeing the connection and everything on it.
bool req_watch(kloop_req *req, smbXcli_req_state *state);
// Called by the session's and the tree connection's destructors.
void session_forget_reqs(smbXcli_session *session);
void tcon_forget_reqs(smbXcli_tcon *tcon);
// The tree connection req (an SMB1 or SMB2 request) was made on, null
// once it is freed.
smbXcli_tcon *req_tcon(kloop_req *req);

// The connection's disconnect lets its test-message request go: the
// request no longer reaches the connection, which may be freed first.
void suicide_forget_conn(kloop_req *req);
// Frees req's write (see conn.cpp, drop_write); true when the caller must
// end the connection.
bool conn_drop_write(kloop_req *req);
// Remembers an id a submitted request left without its reply, so that the
// late reply is swallowed (its credits still counted); at most a fixed
// number, the oldest forgotten first. Only ids already handed out.
void smb2_tombstone_add(smbXcli_conn *conn, uint64_t message_id, uint16_t charge);

// SMB2 credits (smb2_credits.cpp), run on the connection's thread.
// Charges a request about to be sent: takes its credits and message ids
// from conn and writes the charge, the credits asked for and the message
// id into its header. NT_STATUS_INTERNAL_ERROR when too few credits (or
// ids) are left, NT_STATUS_CONNECTION_ABORTED once the ids are spent;
// nothing changes then. The caller gives back (below) what a submit that
// fails after charging took.
NTSTATUS smb2_credits_charge(smbXcli_conn *conn, smbXcli_req_state *state);
// The balance before a submit; give_back restores it after a submit that
// failed before writing anything (its ids were never seen by the server).
struct smb2_credit_mark {
	uint64_t mid;
	uint16_t credits;
};
smb2_credit_mark smb2_credits_mark(const smbXcli_conn *conn);
void smb2_credits_give_back(smbXcli_conn *conn, smb2_credit_mark mark);
// Adds what a reply grants; false (balance unchanged) when it would pass
// 65535, which the caller takes as an invalid reply.
bool smb2_credits_grant(smbXcli_conn *conn, uint16_t granted);
// Sets the hook unsolicited SMB2 breaks go to (null: they are dropped).
void conn_set_break_hook(smbXcli_conn *conn, smbXcli_break_fn fn, void *private_data);
// Steps the channel sequence of every session on conn: called when the
// connection ends with requests in flight, so that their replays are told
// apart from the originals.
void session_increment_all_channel_sequences(smbXcli_conn *conn);

// Preauth-hash update of a connection: hash = SHA-512(hash || ranges).
void preauth_update(uint8_t hash[64], const struct iovec *iov, int count);

// The data of a READ_ANDX reply. `vwv` holds its 12 words, `hdr` the SMB
// header the data offset counts from, `bytes`/`num_bytes` what follows the
// word block (data placed after the byte count included). The count may
// exceed the 16-bit byte count only for a read above 0xFFFF bytes. On
// success *received is the count and *data points at it, inside the
// reply; a count above `requested` is NT_STATUS_UNEXPECTED_IO_ERROR, data
// outside the reply NT_STATUS_INVALID_NETWORK_RESPONSE.
NTSTATUS smb1_readx_reply_data(const uint16_t *vwv, uint32_t requested, const uint8_t *hdr, uint8_t *bytes,
                               uint32_t num_bytes, uint32_t *received, uint8_t **data);

// smb2_signing_encrypt_pdu for a message that must stay as it is: the
// count ranges of plain are read once and sealed into out (their total
// length, overlapping none of them); tf is the transform header. The
// same bytes on the wire as encrypting a joined copy in place.
NTSTATUS smb2_encrypt_pdu_into(DATA_BLOB encryption_key, uint16_t cipher_id, uint8_t *tf, const struct iovec *plain,
                               int count, uint8_t *out);
// The buffers sealed messages are written into, lent by the connection:
// borrow hangs one of at least len bytes on owner (a spare one when it is
// big enough), give_back takes *buf (may be null) back as a spare or frees
// it, and clears *buf.
uint8_t *conn_sealed_borrow(smbXcli_conn *conn, HPOOL_CTX *owner, size_t len);
void conn_sealed_give_back(smbXcli_conn *conn, uint8_t **buf);

} // namespace korvi::smb

namespace korvi::smb {

// The blocking twin of an asynchronous pair: refuses with `busy` while the
// connection (if any) has requests in flight, else runs send(mem_ctx, ev) to
// its end on a private event context and returns recv(req). The connection
// layer's blocking calls use it too.
template <typename Send, typename Recv>
NTSTATUS run_blocking(smbXcli_conn *conn, NTSTATUS busy, Send send, Recv recv) noexcept
{
	if (conn != nullptr && smbXcli_conn_has_async_calls(conn))
		return busy;
	// A request that waited out its time-out marks the connection itself
	// (progress.cpp); a server's reply with the time-out status does not.
	return korvi::kloop::run_blocking(send, recv);
}

// Finishes an SMB2 sub-request whose only good answer is success with a fixed-size body: frees `subreq` and, on
// any other answer, fails its parent with that status. The reply vectors go to `*piov` on `mem_ctx` when asked
// for. True when the parent may go on.
inline bool smb2cli_finish_plain(kloop_req *subreq, uint16_t body_size, HPOOL_CTX *mem_ctx = nullptr,
                                 struct iovec **piov = nullptr)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	const struct smb2cli_expected_reply expected[] = {{NT_STATUS_OK, body_size}};
	NTSTATUS status = smb2cli_req_recv(subreq, mem_ctx, piov, expected, 1);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return false;
	}
	return true;
}

} // namespace korvi::smb
