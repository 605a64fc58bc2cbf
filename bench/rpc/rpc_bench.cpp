// The RPC client pipe against raw blocking socket I/O of the same PDUs,
// over loopback TCP to one in-process responder with canned replies; and
// the compressed sub-contexts against zlib used directly.
//   rpc/AddOne          a 28-byte reply per call (time, at most 1.5x)
//   rpc/SourceData14MiB 14 MiB in 4256-byte fragments, inside the client's
//                       15 MiB reply bound (throughput, >= 0.6x); its check
//                       also asks for 16 MiB, which the pipe must refuse
//   rpc/EchoData1MiB    1 MiB each way (throughput, >= 0.65x)
// Every timed call checks its whole result (ours: the status and every
// byte of the decoded data; raw: every byte of the reply PDUs), and a
// failed call fails the run.
//   compress/mszip      MSZIP push and pull against deflate/inflate with the
//                       same 32 KiB chunks and dictionaries (throughput, >= 0.9x)
//   compress/xpress_*   XPRESS against zlib level 1: compress at most 2x,
//                       decompress at most 0.45x the time
#include "bench/common/pair.h"
#include "tests/rpc/pdu_io.h"
#include "ndr/gen_support/gen_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/lzxpress.h>
#include <korvi/param_kx3.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

namespace {

using Bytes = std::vector<uint8_t>;
using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;

constexpr uint32_t source_len = 14u << 20;
static_assert(source_len + 4 <= RPC_MAX_REPLY_SIZE, "the timed reply must fit the client's reply bound");
// a reply above the bound, which the pipe must refuse
constexpr uint32_t refused_len = 16u << 20;
static_assert(refused_len > RPC_MAX_REPLY_SIZE);
constexpr uint32_t echo_len = 1u << 20;

// The bytes the canned SourceData and EchoData replies carry.
uint8_t source_byte(uint32_t i)
{
	return (uint8_t)i;
}

uint8_t echo_byte(uint32_t i)
{
	return (uint8_t)(i * 3);
}

const Bytes &pattern(uint32_t len, uint8_t (*byte)(uint32_t))
{
	static std::map<std::pair<uint32_t, uint8_t (*)(uint32_t)>, Bytes> made;
	Bytes &b = made[{len, byte}];
	if (b.empty()) {
		b.resize(len);
		for (uint32_t i = 0; i < len; i++)
			b[i] = byte(i);
	}
	return b;
}

// Calls of the timed loops that gave a wrong result, and all of them.
struct tally {
	std::atomic<uint64_t> calls{0}, failed{0};
	void add(bool ok)
	{
		calls++;
		if (!ok)
			failed++;
	}
	std::string verdict() const
	{
		return failed == 0 ? std::string()
		                   : std::to_string(failed.load()) + " of " + std::to_string(calls.load()) +
		                             " calls gave a wrong result";
	}
};

using korvi::rpc::test::read_exact;

bool write_all(int fd, const uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t r = write(fd, p, n);
		if (r <= 0) {
			return false;
		}
		p += r;
		n -= (size_t)r;
	}
	return true;
}

void put32(uint8_t *p, uint32_t v)
{
	memcpy(p, &v, 4);
}

// Response fragments of 4280 bytes carrying stub.
Bytes response_pdus(const Bytes &stub)
{
	Bytes out;
	size_t off = 0;
	do {
		size_t n = stub.size() - off < 4256 ? stub.size() - off : 4256;
		uint8_t h[24] = {5, 0, 2, 0, 0x10, 0, 0, 0};
		h[3] = (off == 0 ? 1 : 0) | (off + n == stub.size() ? 2 : 0);
		uint16_t fl = (uint16_t)(24 + n);
		memcpy(h + 8, &fl, 2);
		put32(h + 16, (uint32_t)(stub.size() - off));
		out.insert(out.end(), h, h + 24);
		out.insert(out.end(), stub.begin() + (long)off, stub.begin() + (long)(off + n));
		off += n;
	} while (off < stub.size());
	return out;
}

void set_call_ids(Bytes &pdus, uint32_t id)
{
	for (size_t pos = 0; pos + 16 <= pdus.size();) {
		put32(pdus.data() + pos + 12, id);
		pos += (size_t)(pdus[pos + 8] | pdus[pos + 9] << 8);
	}
}

struct canned {
	Bytes bind_ack, add_one, source, refused, echo;
};

Bytes source_reply(uint32_t len)
{
	Bytes src(4 + len);
	put32(src.data(), len);
	memcpy(src.data() + 4, pattern(len, source_byte).data(), len);
	return response_pdus(src);
}

canned &replies()
{
	static canned c = [] {
		canned r;
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct dcerpc_ack_ctx ctx = {};
		ctx.syntax = ndr_transfer_syntax_ndr;
		union dcerpc_payload u = {};
		u.bind_ack.max_xmit_frag = 4280;
		u.bind_ack.max_recv_frag = 4280;
		u.bind_ack.num_results = 1;
		u.bind_ack.ctx_list = &ctx;
		DATA_BLOB b;
		dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND_ACK, 3, 0, 0, &u, &b);
		r.bind_ack.assign(b.data, b.data + b.length);
		hpool_free(mem);
		r.add_one = response_pdus(Bytes{42, 0, 0, 0});
		r.source = source_reply(source_len);
		r.refused = source_reply(refused_len);
		Bytes echo(4 + echo_len);
		put32(echo.data(), echo_len);
		memcpy(echo.data() + 4, pattern(echo_len, echo_byte).data(), echo_len);
		r.echo = response_pdus(echo);
		return r;
	}();
	return c;
}

// Serves one connection: binds, then requests by opnum with canned replies.
void serve(int fd)
{
	canned &c = replies();
	Bytes source = c.source, refused = c.refused, echo = c.echo, add = c.add_one, ack = c.bind_ack;
	Bytes pdu(65536);
	for (;;) {
		uint16_t opnum = 0;
		uint32_t id = 0;
		uint8_t type = 0;
		uint32_t asked = 0; // SourceData's length: the first word of the stub
		for (;;) {
			if (!read_exact(fd, pdu.data(), 16)) {
				close(fd);
				return;
			}
			uint16_t len = (uint16_t)(pdu[8] | pdu[9] << 8);
			if (len < 16 || !read_exact(fd, pdu.data() + 16, len - 16)) {
				close(fd);
				return;
			}
			type = pdu[2];
			memcpy(&id, pdu.data() + 12, 4);
			memcpy(&opnum, pdu.data() + 22, 2);
			if (type == 0 && (pdu[3] & 1) && len >= 28) {
				memcpy(&asked, pdu.data() + 24, 4);
			}
			if (type != 0 || (pdu[3] & 2)) {
				break;
			}
		}
		Bytes *r = type == DCERPC_PKT_BIND ? &ack
		           : opnum == 3       ? (asked > source_len ? &refused : &source)
		           : opnum == 1       ? &echo
		                              : &add;
		set_call_ids(*r, id);
		if (!write_all(fd, r->data(), r->size())) {
			close(fd);
			return;
		}
	}
}

struct responder {
	int lfd = -1;
	uint16_t port = 0;
	responder()
	{
		lfd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(lfd, (struct sockaddr *)&a, sizeof a);
		listen(lfd, 8);
		socklen_t l = sizeof a;
		getsockname(lfd, (struct sockaddr *)&a, &l);
		port = ntohs(a.sin_port);
		std::thread([fd = lfd] {
			for (;;) {
				int c = accept(fd, nullptr, nullptr);
				if (c < 0) {
					return;
				}
				int one = 1;
				setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
				std::thread(serve, c).detach();
			}
		}).detach();
	}
};

responder &the_responder()
{
	static responder r;
	return r;
}

int raw_connect()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(the_responder().port);
	connect(fd, (struct sockaddr *)&a, sizeof a);
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	return fd;
}

struct ours_pipe {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct rpc_pipe_client *p = nullptr;
	struct kloop_context *ev = nullptr;
	ours_pipe()
	{
		// The pipe's socket takes the configured "socket options"; this
		// process loads no configuration, so they are set to the default
		// here, which is what the raw side sets on its socket too.
		static bool options = lp_set_cmdline("socket options", "TCP_NODELAY");
		(void)options;
		struct sockaddr_storage ss = {};
		auto *sin = (struct sockaddr_in *)&ss;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		rpc_pipe_open_tcp_at_port(mem, "127.0.0.1", &ss, the_responder().port, &ndr_table_rpcecho, &p);
		struct pipe_auth_data *auth = nullptr;
		rpccli_anon_bind_data(p, &auth);
		rpc_pipe_bind(p, auth);
		ev = korvi_kloop_context_init(mem);
		dcerpc_binding_handle_set_sync_ev(p->binding_handle, ev);
	}
	~ours_pipe() { hpool_free(mem); }
};

// A raw side: the request PDU prebuilt, the reply read as bytes.
struct raw_side {
	int fd = raw_connect();
	Bytes request;
	size_t reply_bytes = 0;
	Bytes buf;
	Bytes expected; // the reply, with each call's id set in it
	uint32_t id = 100;
	tally calls;
	raw_side(uint16_t opnum, const Bytes &stub, const Bytes &reply)
	{
		HPOOL_CTX *mem = hpool_new(nullptr);
		union dcerpc_payload u = {};
		u.request.alloc_hint = (uint32_t)stub.size();
		u.request.opnum = opnum;
		size_t off = 0;
		do {
			size_t n = stub.size() - off < 4256 ? stub.size() - off : 4256;
			u.request.stub_and_verifier = data_blob_const(stub.data() + off, n);
			uint8_t flags = (off == 0 ? 1 : 0) | (off + n == stub.size() ? 2 : 0);
			DATA_BLOB b;
			dcerpc_push_ncacn_packet(mem, DCERPC_PKT_REQUEST, flags, 0, 1, &u, &b);
			request.insert(request.end(), b.data, b.data + b.length);
			off += n;
			u.request.alloc_hint = (uint32_t)(stub.size() - off);
		} while (off < stub.size());
		hpool_free(mem);
		reply_bytes = reply.size();
		buf.resize(reply.size());
		expected = reply;
		Bytes bind(72, 0); // the responder answers any non-request with the bind ack
		bind[0] = 5;
		bind[2] = DCERPC_PKT_BIND;
		bind[3] = 3;
		bind[4] = 0x10;
		bind[8] = 72;
		write_all(fd, bind.data(), bind.size());
		Bytes ack(replies().bind_ack.size());
		read_exact(fd, ack.data(), ack.size());
	}
	~raw_side() { close(fd); }
	bool call()
	{
		set_call_ids(request, ++id);
		set_call_ids(expected, id);
		bool ok = write_all(fd, request.data(), request.size()) && read_exact(fd, buf.data(), reply_bytes) &&
		          memcmp(buf.data(), expected.data(), reply_bytes) == 0;
		calls.add(ok);
		return ok;
	}
};

std::function<std::string()> verdicts(std::shared_ptr<tally> ours, std::shared_ptr<raw_side> raw)
{
	return [ours, raw] {
		std::string a = ours->verdict(), b = raw->calls.verdict();
		return !a.empty() ? "pipe: " + a : !b.empty() ? "raw: " + b : std::string();
	};
}

pair_case add_one_case()
{
	auto o = std::make_shared<ours_pipe>();
	auto r = std::make_shared<raw_side>(0, Bytes{1, 0, 0, 0}, replies().add_one);
	auto t = std::make_shared<tally>();
	pair_case c;
	c.kind = ratio_kind::time;
	c.target = 1.5;
	auto call = [o, t] {
		HPOOL_CTX *frame = hpool_new(o->mem);
		struct echo_AddOne a = {};
		uint32_t v = 0;
		a.in.in_data = 41;
		a.out.out_data = &v;
		NTSTATUS s =
		        dcerpc_binding_handle_call(o->p->binding_handle, nullptr, &ndr_table_rpcecho, 0, frame, &a);
		// the out pointers may be the pull's own, in the frame
		bool ok = NT_STATUS_IS_OK(s) && a.out.out_data != nullptr && *a.out.out_data == 42;
		hpool_free(frame);
		t->add(ok);
		return ok;
	};
	c.check = [call, r] {
		return !call() ? std::string("AddOne failed") : !r->call() ? std::string("raw AddOne reply differs") : std::string();
	};
	c.ours = batch("pipe", [call] { call(); });
	c.base = batch("raw send/recv", [r] { r->call(); });
	c.verify = verdicts(t, r);
	c.keep = std::make_shared<std::pair<std::shared_ptr<ours_pipe>, std::shared_ptr<raw_side>>>(o, r);
	return c;
}

// One SourceData call of len bytes into out: the status, and whether every
// byte is the canned one.
NTSTATUS source_call(ours_pipe &o, uint32_t len, Bytes &out, bool *same)
{
	HPOOL_CTX *frame = hpool_new(o.mem);
	struct echo_SourceData s = {};
	s.in.len = len;
	s.out.data = out.data();
	NTSTATUS st = dcerpc_binding_handle_call(o.p->binding_handle, nullptr, &ndr_table_rpcecho, 3, frame, &s);
	*same = NT_STATUS_IS_OK(st) && s.out.data != nullptr &&
	        memcmp(s.out.data, pattern(len, source_byte).data(), len) == 0;
	hpool_free(frame);
	return st;
}

pair_case source_case()
{
	auto o = std::make_shared<ours_pipe>();
	auto r = std::make_shared<raw_side>(3, Bytes{0, 0, 0xe0, 0}, replies().source);
	auto out = std::make_shared<Bytes>(source_len);
	auto t = std::make_shared<tally>();
	pair_case c;
	c.kind = ratio_kind::throughput;
	c.target = 0.6;
	c.bytes = source_len;
	c.min_sample = 0.2;
	auto call = [o, out, t] {
		bool same = false;
		source_call(*o, source_len, *out, &same);
		t->add(same);
		return same;
	};
	c.check = [call, r] {
		if (!call())
			return std::string("SourceData failed or gave other bytes");
		if (!r->call())
			return std::string("raw SourceData reply differs");
		// Above the reply bound the pipe refuses the reply (on a pipe of
		// its own: the refusal ends the connection).
		ours_pipe big;
		Bytes buf(refused_len);
		bool same = false;
		NTSTATUS st = source_call(big, refused_len, buf, &same);
		if (!NT_STATUS_EQUAL(st, NT_STATUS_RPC_PROTOCOL_ERROR))
			return std::string("a 16 MiB reply, above the 15 MiB bound, was not refused with "
			                   "RPC_PROTOCOL_ERROR: ") +
			       nt_errstr(st);
		return std::string();
	};
	c.ours = batch("pipe", [call] { call(); });
	c.base = batch("raw stream", [r] { r->call(); });
	c.verify = verdicts(t, r);
	c.keep = std::make_shared<std::pair<std::shared_ptr<ours_pipe>, std::shared_ptr<raw_side>>>(o, r);
	return c;
}

// EchoData, 1 MiB each way a call. With samples of 0.05 s (some 60 calls)
// the pipe read 0.72-1.18x the raw stream's throughput in five runs under
// a load of 20-31 on 15 processors and 0.37-0.76x made twice as slow
// (KORVI_BENCH_SLOWDOWN=2), meeting the old 0.6x in runs before: the
// spreads overlapped. Samples of 0.2 s, as SourceData's, read 0.87-1.02x,
// and 0.46-0.51x made twice as slow, in three runs each under a load of
// 24: 0.65x holds the loaded spread and misses at twice the time.
constexpr double echo_data_target = 0.65;

pair_case echo_case()
{
	auto o = std::make_shared<ours_pipe>();
	Bytes stub(8 + echo_len);
	put32(stub.data(), echo_len);
	put32(stub.data() + 4, echo_len);
	auto r = std::make_shared<raw_side>(1, stub, replies().echo);
	auto in = std::make_shared<Bytes>(echo_len, 7);
	auto out = std::make_shared<Bytes>(echo_len);
	auto t = std::make_shared<tally>();
	pair_case c;
	c.kind = ratio_kind::throughput;
	c.target = echo_data_target;
	c.min_sample = 0.2;
	c.bytes = echo_len;
	auto call = [o, in, out, t] {
		HPOOL_CTX *frame = hpool_new(o->mem);
		struct echo_EchoData e = {};
		e.in.len = echo_len;
		e.in.in_data = in->data();
		e.out.out_data = out->data();
		NTSTATUS st =
		        dcerpc_binding_handle_call(o->p->binding_handle, nullptr, &ndr_table_rpcecho, 1, frame, &e);
		bool ok = NT_STATUS_IS_OK(st) && e.out.out_data != nullptr &&
		          memcmp(e.out.out_data, pattern(echo_len, echo_byte).data(), echo_len) == 0;
		hpool_free(frame);
		t->add(ok);
		return ok;
	};
	c.check = [call, r] {
		return !call() ? std::string("EchoData failed or gave other bytes")
		       : !r->call() ? std::string("raw EchoData reply differs")
		                    : std::string();
	};
	c.ours = batch("pipe", [call] { call(); });
	c.base = batch("raw stream", [r] { r->call(); });
	c.verify = verdicts(t, r);
	c.keep = std::make_shared<std::pair<std::shared_ptr<ours_pipe>, std::shared_ptr<raw_side>>>(o, r);
	return c;
}

Bytes text_sample(size_t n)
{
	Bytes b(n);
	uint32_t x = 1;
	const char *words[] = {"object", "attribute", "replication ", "value", "CN=", "DC=korvi,", "\x01\x02\x03\x04"};
	size_t i = 0;
	while (i < n) {
		x = x * 1103515245 + 12345;
		const char *w = words[(x >> 16) % 7];
		for (; *w && i < n; w++) {
			b[i++] = (uint8_t)*w;
		}
		if (i < n) {
			b[i++] = (uint8_t)(x >> 24);
		}
	}
	return b;
}

constexpr size_t compress_len = 4u << 20;

Bytes ndr_compress(HPOOL_CTX *mem, int alg, const Bytes &plain)
{
	struct ndr_push *sub = ndr_push_init_ctx(mem);
	struct ndr_push *inner = nullptr;
	ndr_push_compression_start(sub, &inner, alg, (ssize_t)plain.size());
	ndr_push_bytes(inner, plain.data(), (uint32_t)plain.size());
	ndr_push_compression_end(sub, inner, alg, (ssize_t)plain.size());
	Bytes r(sub->data, sub->data + sub->offset);
	hpool_free(sub);
	return r;
}

bool ndr_decompress(HPOOL_CTX *mem, int alg, const Bytes &stream, size_t len, Bytes *out = nullptr)
{
	DATA_BLOB blob = {const_cast<uint8_t *>(stream.data()), stream.size()};
	struct ndr_pull *pull = ndr_pull_init_blob(&blob, mem);
	struct ndr_pull *plain = nullptr;
	bool ok = ndr_pull_compression_start(pull, &plain, alg, (ssize_t)len) == NDR_ERR_SUCCESS;
	if (ok && out != nullptr)
		out->assign(plain->data, plain->data + plain->data_size);
	hpool_free(pull);
	return ok;
}

uint32_t le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Our MSZIP stream read by zlib alone: chunks of plain size, compressed
// size and "CK" before raw deflate data, each chunk's plain text the
// dictionary of the next. Empty when the stream is not of that form.
Bytes zlib_read_mszip(const Bytes &s)
{
	Bytes out;
	z_stream z = {};
	inflateInit2(&z, -15);
	size_t off = 0, prev = 0;
	bool ok = true;
	while (ok && off + 8 <= s.size()) {
		uint32_t plain = le32(&s[off]), comp = le32(&s[off + 4]);
		off += 8;
		if (comp < 2 || comp > s.size() - off || s[off] != 'C' || s[off + 1] != 'K') {
			ok = false;
			break;
		}
		inflateReset(&z);
		if (!out.empty())
			inflateSetDictionary(&z, out.data() + prev, (uInt)(out.size() - prev));
		prev = out.size();
		out.resize(prev + plain);
		z.next_in = const_cast<Bytef *>(&s[off + 2]);
		z.avail_in = comp - 2;
		z.next_out = out.data() + prev;
		z.avail_out = plain;
		int r = inflate(&z, Z_FINISH);
		ok = r == Z_STREAM_END && z.avail_out == 0;
		off += comp;
	}
	inflateEnd(&z);
	if (!ok || off != s.size())
		out.clear();
	return out;
}

// The same chunking with zlib itself: raw deflate per 32 KiB with the
// previous chunk as dictionary, then inflate likewise.
size_t zlib_chunks(const Bytes &plain, Bytes &comp, Bytes &back)
{
	z_stream d = {};
	deflateInit2(&d, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
	z_stream i = {};
	inflateInit2(&i, -15);
	size_t total = 0;
	for (size_t off = 0; off < plain.size(); off += 0x8000) {
		size_t n = plain.size() - off < 0x8000 ? plain.size() - off : 0x8000;
		d.next_in = const_cast<Bytef *>(plain.data() + off);
		d.avail_in = (uInt)n;
		d.next_out = comp.data();
		d.avail_out = (uInt)comp.size();
		deflate(&d, Z_FINISH);
		size_t c = comp.size() - d.avail_out;
		total += c;
		deflateReset(&d);
		deflateSetDictionary(&d, plain.data() + off, (uInt)n);
		i.next_in = comp.data();
		i.avail_in = (uInt)c;
		i.next_out = back.data() + off;
		i.avail_out = (uInt)n;
		inflate(&i, Z_BLOCK);
		inflateReset(&i);
		inflateSetDictionary(&i, plain.data() + off, (uInt)n);
	}
	deflateEnd(&d);
	inflateEnd(&i);
	return total;
}

pair_case mszip_case()
{
	auto plain = std::make_shared<Bytes>(text_sample(compress_len));
	auto comp = std::make_shared<Bytes>(0x10000);
	auto back = std::make_shared<Bytes>(compress_len);
	pair_case c;
	c.kind = ratio_kind::throughput;
	c.target = 0.9;
	c.bytes = compress_len;
	// Our MSZIP output must give the text back through zlib alone and
	// through our own pull; zlib's chunks must give it back too.
	c.check = [plain, comp, back] {
		HPOOL_CTX *mem = hpool_new(nullptr);
		Bytes s = ndr_compress(mem, 2, *plain), ours;
		bool ok = ndr_decompress(mem, 2, s, plain->size(), &ours);
		hpool_free(mem);
		if (zlib_read_mszip(s) != *plain)
			return std::string("zlib does not read our MSZIP stream back to the text");
		if (!ok || ours != *plain)
			return std::string("our pull does not read our MSZIP stream back to the text");
		zlib_chunks(*plain, *comp, *back);
		return *back == *plain ? std::string() : std::string("zlib's own chunks do not round-trip");
	};
	c.ours = batch("ndr mszip", [plain] {
		HPOOL_CTX *mem = hpool_new(nullptr);
		Bytes s = ndr_compress(mem, 2, *plain);
		ndr_decompress(mem, 2, s, plain->size());
		hpool_free(mem);
	});
	c.base = batch("zlib chunks", [plain, comp, back] { zlib_chunks(*plain, *comp, *back); });
	return c;
}

pair_case xpress_case(bool compress_side)
{
	auto plain = std::make_shared<Bytes>(text_sample(0x10000));
	auto xout = std::make_shared<Bytes>(0x20002);
	ssize_t xn = lzxpress_compress(plain->data(), (uint32_t)plain->size(), xout->data());
	xout->resize((size_t)xn);
	auto zout = std::make_shared<Bytes>(compressBound(0x10000));
	uLongf zn = zout->size();
	compress2(zout->data(), &zn, plain->data(), plain->size(), 1);
	zout->resize(zn);
	auto back = std::make_shared<Bytes>(0x10000);
	pair_case c;
	c.kind = ratio_kind::time;
	// Decompression measures 0.28-0.35x zlib's here; one twice as slow
	// (0.55x at 0.28x) misses 0.45x.
	c.target = compress_side ? 2.0 : 0.45;
	c.check = [plain, xout, back] {
		ssize_t n = lzxpress_decompress(xout->data(), (uint32_t)xout->size(), back->data(), 0x10000);
		return n == 0x10000 && *back == *plain ? std::string() : std::string("XPRESS round trip failed");
	};
	if (compress_side) {
		auto buf = std::make_shared<Bytes>(0x20002);
		c.ours = batch("xpress compress", [plain, buf] {
			lzxpress_compress(plain->data(), (uint32_t)plain->size(), buf->data());
		});
		auto zbuf = std::make_shared<Bytes>(compressBound(0x10000));
		c.base = batch("zlib -1 compress", [plain, zbuf] {
			uLongf n = zbuf->size();
			compress2(zbuf->data(), &n, plain->data(), plain->size(), 1);
		});
	} else {
		c.ours = batch("xpress decompress", [xout, back] {
			lzxpress_decompress(xout->data(), (uint32_t)xout->size(), back->data(), 0x10000);
		});
		c.base = batch("zlib -1 uncompress", [zout, back] {
			uLongf n = back->size();
			uncompress(back->data(), &n, zout->data(), zout->size());
		});
	}
	return c;
}

} // namespace

KORVI_BENCH_PAIR("rpc/AddOne", add_one_case);
KORVI_BENCH_PAIR("rpc/SourceData14MiB", source_case);
KORVI_BENCH_PAIR("rpc/EchoData1MiB", echo_case);
KORVI_BENCH_PAIR("compress/mszip", mszip_case);
KORVI_BENCH_PAIR("compress/xpress_compress", [] { return xpress_case(true); });
KORVI_BENCH_PAIR("compress/xpress_decompress", [] { return xpress_case(false); });

KORVI_BENCH_MAIN();
