// A whole LDAP client session against a scripted server in the same event
// loop: connect over a unix socket, bind (simple, or SASL NTLM or
// GSS-SPNEGO with the library's own server-side NTLMSSP and a fixed
// password, so that signing and sealing are real), a paged search, the
// update operations and a last search; with reconnecting on, a server that
// hangs up makes the client connect and bind again.
//
// Input: two header bytes choose the bind, the wrapping, reconnecting and
// how far the session goes; then records of four bytes (message number,
// action, two arguments) change the server's messages: the record's message
// number counts every message the server sends in the session. Actions
// change a field before encoding (message id, result code, the SASL token,
// the entry count), bytes of the encoded PDU or of its wrapped frame, cut
// it short, send it twice, hold it back behind the next, drop it, send a
// notice of disconnection or hang up. A client left waiting for an answer
// the server will not send is seen by the server as idle turns of the loop
// and hung up on, so an input takes the same path on every run with no
// clock involved.
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/credentials.h>
#include <korvi/credentials_kerberos.h>
#include <korvi/debug.h>
#include <korvi/gensec.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ldap_client.h>
#include <korvi/param.h>
#include <korvi/status.h>
#include <korvi/vrx_module.h>

#include "auth/fake_auth.h"
#include "common/tmp_path.h"
#include "ldap/ldap_internal.h"

namespace {

// Memory that runs out ends the run: the allocation-failure torture
// counts an abort after a failed allocation as clean.
template <typename T>
T *need(T *p)
{
	if (p == nullptr)
		abort();
	return p;
}

constexpr const char *kPassword = "Secret1";
constexpr int kMaxConnections = 4;
constexpr int kIdleTurns = 4;

enum action : uint8_t {
	kSetId,       // the message id becomes b
	kSetResult,   // the result code becomes b
	kSaslToken,   // a byte of the server's SASL token flipped
	kEntries,     // a search answers with b % 6 entries
	kFlip,        // a byte of the PDU flipped
	kSetHeader,   // one of the first eight bytes (tag, length) set to b
	kCut,         // cut short, then the connection closed
	kTwice,       // sent twice
	kHold,        // sent after the next message
	kDrop,        // not sent
	kHangUp,      // the connection closed instead
	kHangUpAfter, // sent, then the connection closed
	kNotice,      // a notice of disconnection first, then closed
	kWrapFlip,    // a byte of the wrapped frame flipped
	kWrapLength,  // the frame's length header set from a and b
	kAppend,      // b bytes of a after the PDU
	kSplit,       // written in two parts cut where a and b say, the loop turned between
	kActions
};

struct change {
	uint8_t msg, act, a, b;
};

struct server {
	HPOOL_CTX *mem = nullptr;
	kloop_context *ev = nullptr;
	gensec_settings *settings = nullptr;
	korvi::test::fake_auth *auth = nullptr;
	int lfd = -1;
	kloop_fd *lfde = nullptr;
	int cfd = -1;
	kloop_fd *cfde = nullptr;
	HPOOL_CTX *conn_mem = nullptr;    // per connection
	gensec_security *g = nullptr;     // the bind in progress
	gensec_security *layer = nullptr; // the security layer in place
	bool wrap_next = false;
	std::vector<uint8_t> raw, plain, held;
	bool holding = false;
	int idle = 0;
	int connections = 0;
	unsigned msgno = 0;
	const char *mech = "NTLM";
	std::vector<change> changes;
	bool busy = false; // a split write turns the loop: no answers inside it

	void close_conn()
	{
		hpool_free(cfde);
		cfde = nullptr;
		if (cfd >= 0)
			close(cfd);
		cfd = -1;
		hpool_free(conn_mem);
		conn_mem = nullptr;
		g = layer = nullptr;
		wrap_next = false;
		raw.clear();
		plain.clear();
		held.clear();
		holding = false;
		idle = 0;
	}

	void write_all(const uint8_t *p, size_t n)
	{
		while (cfd >= 0 && n > 0) {
			ssize_t w = send(cfd, p, n, MSG_NOSIGNAL);
			if (w <= 0) {
				close_conn();
				return;
			}
			p += w;
			n -= (size_t)w;
		}
	}

	// The wire form of one LDAP PDU: plain, or the SASL frame around it.
	bool frame(HPOOL_CTX *tmp, const DATA_BLOB &pdu, std::vector<uint8_t> &out, const change *wc)
	{
		out.clear();
		if (layer == nullptr) {
			out.assign(pdu.data, pdu.data + pdu.length);
			return true;
		}
		DATA_BLOB w;
		if (!NT_STATUS_IS_OK(gensec_wrap(layer, tmp, &pdu, &w)))
			return false;
		uint32_t n = (uint32_t)w.length;
		uint8_t h[4] = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
		if (wc != nullptr && wc->act == kWrapLength) {
			h[2] = wc->a;
			h[3] = wc->b;
		}
		out.assign(h, h + 4);
		out.insert(out.end(), w.data, w.data + w.length);
		if (wc != nullptr && wc->act == kWrapFlip && w.length > 0)
			out[4 + wc->a % w.length] ^= (uint8_t)(wc->b | 1);
		return true;
	}

	// Writes the bytes, cut in two where split_at says (SIZE_MAX: whole)
	// with the loop turned between, so that the client reads the first
	// part alone.
	void emit(const std::vector<uint8_t> &bytes, size_t split_at = SIZE_MAX)
	{
		if (split_at == SIZE_MAX || bytes.size() < 2) {
			write_all(bytes.data(), bytes.size());
			return;
		}
		size_t first = 1 + split_at % (bytes.size() - 1);
		write_all(bytes.data(), first);
		busy = true;
		kloop_loop_once(ev);
		busy = false;
		write_all(bytes.data() + first, bytes.size() - first);
	}

	// Sends one server message with the input's changes to it.
	void send_msg(ldap_message *msg)
	{
		unsigned k = msgno++;
		std::vector<const change *> mine;
		for (const change &c : changes) {
			if (c.msg == (k & 0xff))
				mine.push_back(&c);
		}
		for (const change *c : mine) {
			if (c->act == kSetId)
				msg->message_id = c->b;
			else if (c->act == kSetResult && msg->type != KORVI_LDAP_TAG_SearchResultEntry &&
			         msg->type != KORVI_LDAP_TAG_SearchResultReference)
				msg->body.GeneralResult.result_code = c->b;
			else if (c->act == kSaslToken && msg->type == KORVI_LDAP_TAG_BindResponse &&
			         msg->body.BindResponse.server_sasl_credentials != nullptr &&
			         msg->body.BindResponse.server_sasl_credentials->length > 0) {
				DATA_BLOB *t = msg->body.BindResponse.server_sasl_credentials;
				t->data[c->a % t->length] ^= (uint8_t)(c->b | 1);
			}
		}
		HPOOL_CTX *tmp = need(hpool_new(mem));
		DATA_BLOB pdu;
		if (!ldap_encode(msg, korvi_ldap_control_handlers(), &pdu, tmp)) {
			hpool_free(tmp);
			return;
		}
		bool cut = false, twice = false, hold = false, drop = false, hang = false, hang_after = false,
		     notice = false;
		size_t split_at = SIZE_MAX;
		const change *wc = nullptr;
		for (const change *c : mine) {
			switch (c->act) {
			case kFlip:
				if (pdu.length > 0)
					pdu.data[c->a % pdu.length] ^= (uint8_t)(c->b | 1);
				break;
			case kSetHeader:
				if (pdu.length > 0)
					pdu.data[c->a % (pdu.length < 8 ? pdu.length : 8)] = c->b;
				break;
			case kCut:
				pdu.length = pdu.length > 0 ? c->a % pdu.length : 0;
				cut = true;
				break;
			case kAppend: {
				DATA_BLOB more = data_blob_hpool(tmp, nullptr, pdu.length + c->b);
				need(more.data);
				memcpy(more.data, pdu.data, pdu.length);
				memset(more.data + pdu.length, c->a, c->b);
				pdu = more;
				break;
			}
			case kTwice:
				twice = true;
				break;
			case kHold:
				hold = true;
				break;
			case kDrop:
				drop = true;
				break;
			case kHangUp:
				hang = true;
				break;
			case kHangUpAfter:
				hang_after = true;
				break;
			case kNotice:
				notice = true;
				break;
			case kSplit:
				split_at = (size_t)(c->a | c->b << 8);
				break;
			case kWrapFlip:
			case kWrapLength:
				wc = c;
				break;
			default:
				break;
			}
		}
		if (hang) {
			hpool_free(tmp);
			close_conn();
			return;
		}
		if (notice) {
			ldap_message *n = need(new_ldap_message(tmp));
			n->message_id = 0;
			n->type = KORVI_LDAP_TAG_ExtendedResponse;
			n->body.ExtendedResponse.response.result_code = 52;
			n->body.ExtendedResponse.oid = "1.3.6.1.4.1.1466.20036";
			DATA_BLOB nb;
			std::vector<uint8_t> out;
			if (ldap_encode(n, korvi_ldap_control_handlers(), &nb, tmp) && frame(tmp, nb, out, nullptr))
				write_all(out.data(), out.size());
			hpool_free(tmp);
			close_conn();
			return;
		}
		std::vector<uint8_t> out;
		if (drop || !frame(tmp, pdu, out, wc)) {
			hpool_free(tmp);
			return;
		}
		hpool_free(tmp);
		if (hold && !holding) {
			held = out;
			holding = true;
			return;
		}
		emit(out, split_at);
		if (twice)
			emit(out);
		if (holding && cfd >= 0) {
			std::vector<uint8_t> h;
			h.swap(held);
			holding = false;
			emit(h);
		}
		if (cut || hang_after)
			close_conn();
	}

	ldap_message *reply(HPOOL_CTX *tmp, int id, ldap_request_tag type, int code)
	{
		ldap_message *m = need(new_ldap_message(tmp));
		m->message_id = id;
		m->type = type;
		m->body.GeneralResult.result_code = code;
		return m;
	}

	unsigned entries_for(unsigned k)
	{
		unsigned n = 2;
		for (const change &c : changes) {
			if (c.msg == (k & 0xff) && c.act == kEntries)
				n = c.b % 6;
		}
		return n;
	}

	void answer_search(HPOOL_CTX *tmp, ldap_message *req)
	{
		auto &s = req->body.SearchRequest;
		int id = req->message_id;
		if (s.base_dn != nullptr && s.base_dn[0] == '\0' && s.num_attributes == 1 &&
		    strcmp(s.attributes[0], "supportedSASLMechanisms") == 0) {
			ldap_message *e = reply(tmp, id, KORVI_LDAP_TAG_SearchResultEntry, 0);
			auto &ent = e->body.SearchResultEntry;
			ent.dn = "";
			ent.num_attributes = 1;
			ent.attributes = need(hpool_zero(tmp, struct vrx_message_element));
			ent.attributes->name = "supportedSASLMechanisms";
			ent.attributes->num_values = 1;
			ent.attributes->values = need(hpool_zero(tmp, struct vrx_val));
			ent.attributes->values->data = (uint8_t *)need(hpool_strdup(tmp, mech));
			ent.attributes->values->length = (uint32_t)strlen(mech);
			send_msg(e);
			if (cfd >= 0)
				send_msg(reply(tmp, id, KORVI_LDAP_TAG_SearchResultDone, 0));
			return;
		}
		vrx_paged_control *asked = nullptr;
		for (size_t i = 0; req->controls != nullptr && req->controls[i] != nullptr; i++) {
			if (strcmp(req->controls[i]->oid, VRX_CONTROL_PAGED_RESULTS_OID) == 0)
				asked = static_cast<vrx_paged_control *>(req->controls[i]->data);
		}
		unsigned n = entries_for(msgno);
		for (unsigned i = 0; i < n && cfd >= 0; i++) {
			ldap_message *e = reply(tmp, id, KORVI_LDAP_TAG_SearchResultEntry, 0);
			auto &ent = e->body.SearchResultEntry;
			ent.dn = need(hpool_asprintf(tmp, "cn=u%u,dc=example,dc=org", i));
			ent.num_attributes = 2;
			ent.attributes = need(hpool_zero_array(tmp, struct vrx_message_element, 2));
			ent.attributes[0].name = "cn";
			ent.attributes[0].num_values = 1;
			ent.attributes[0].values = need(hpool_zero(tmp, struct vrx_val));
			ent.attributes[0].values->data = (uint8_t *)need(hpool_asprintf(tmp, "u%u", i));
			ent.attributes[0].values->length = (uint32_t)strlen((char *)ent.attributes[0].values->data);
			ent.attributes[1].name = "objectClass";
			ent.attributes[1].num_values = 2;
			ent.attributes[1].values = need(hpool_zero_array(tmp, struct vrx_val, 2));
			ent.attributes[1].values[0] = {(uint8_t *)"top", 3};
			ent.attributes[1].values[1] = {(uint8_t *)"person", 6};
			send_msg(e);
		}
		if (cfd >= 0) {
			ldap_message *r = reply(tmp, id, KORVI_LDAP_TAG_SearchResultReference, 0);
			r->body.SearchResultReference.referral = "ldap://other.example.org/dc=example,dc=org";
			send_msg(r);
		}
		if (cfd < 0)
			return;
		ldap_message *d = reply(tmp, id, KORVI_LDAP_TAG_SearchResultDone, 0);
		if (asked != nullptr) {
			auto *pc = need(hpool_zero(tmp, vrx_paged_control));
			pc->size = asked->size;
			// one page more while the client sends no cookie
			if (asked->cookie_len == 0) {
				pc->cookie = need(hpool_strdup(tmp, "page-2"));
				pc->cookie_len = 6;
			}
			d->controls = need(hpool_zero_array(tmp, vrx_control *, 2));
			d->controls[0] = need(hpool_zero(tmp, vrx_control));
			d->controls[0]->oid = VRX_CONTROL_PAGED_RESULTS_OID;
			d->controls[0]->data = pc;
		}
		send_msg(d);
	}

	void answer_bind(HPOOL_CTX *tmp, ldap_message *req)
	{
		auto &b = req->body.BindRequest;
		int id = req->message_id;
		if (b.mechanism == KORVI_LDAP_AUTH_MECH_SIMPLE) {
			send_msg(reply(tmp, id, KORVI_LDAP_TAG_BindResponse, 0));
			return;
		}
		ldap_message *r = reply(tmp, id, KORVI_LDAP_TAG_BindResponse, 0);
		if (g == nullptr) {
			if (!NT_STATUS_IS_OK(gensec_server_start(conn_mem, settings, auth->ctx, &g))) {
				close_conn();
				return;
			}
			gensec_want_feature(g, GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL | GENSEC_FEATURE_LDAP_STYLE);
			if (!NT_STATUS_IS_OK(gensec_start_mech_by_sasl_name(g, b.creds.sasl.sasl_mechanism))) {
				g = nullptr;
				r->body.BindResponse.response.result_code = 7;
				send_msg(r);
				return;
			}
		}
		DATA_BLOB in =
		        b.creds.sasl.sasl_credentials != nullptr ? *b.creds.sasl.sasl_credentials : data_blob_null;
		DATA_BLOB out = data_blob_null;
		NTSTATUS st = gensec_update(g, tmp, in, &out);
		if (NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			r->body.BindResponse.response.result_code = 14;
		} else if (!NT_STATUS_IS_OK(st)) {
			r->body.BindResponse.response.result_code = 49;
			g = nullptr; // freed with the connection's memory
		} else if (gensec_have_feature(g, GENSEC_FEATURE_SIGN) || gensec_have_feature(g, GENSEC_FEATURE_SEAL)) {
			wrap_next = true;
		} else {
			g = nullptr;
		}
		if (out.length > 0) {
			r->body.BindResponse.server_sasl_credentials = need(hpool_zero(tmp, DATA_BLOB));
			*r->body.BindResponse.server_sasl_credentials = out;
		}
		send_msg(r);
		if (wrap_next && cfd >= 0) {
			// the new layer takes over after its bind's answer
			layer = g;
			g = nullptr;
			wrap_next = false;
		}
	}

	void answer(ldap_message *req)
	{
		HPOOL_CTX *tmp = need(hpool_new(mem));
		int id = req->message_id;
		switch (req->type) {
		case KORVI_LDAP_TAG_BindRequest:
			answer_bind(tmp, req);
			break;
		case KORVI_LDAP_TAG_SearchRequest:
			answer_search(tmp, req);
			break;
		case KORVI_LDAP_TAG_ModifyRequest:
			send_msg(reply(tmp, id, KORVI_LDAP_TAG_ModifyResponse, 0));
			break;
		case KORVI_LDAP_TAG_AddRequest:
			send_msg(reply(tmp, id, KORVI_LDAP_TAG_AddResponse, 0));
			break;
		case KORVI_LDAP_TAG_DelRequest:
			send_msg(reply(tmp, id, KORVI_LDAP_TAG_DelResponse, 0));
			break;
		case KORVI_LDAP_TAG_ModifyDNRequest:
			send_msg(reply(tmp, id, KORVI_LDAP_TAG_ModifyDNResponse, 0));
			break;
		case KORVI_LDAP_TAG_CompareRequest:
			send_msg(reply(tmp, id, KORVI_LDAP_TAG_CompareResponse, 0));
			break;
		case KORVI_LDAP_TAG_ExtendedRequest: {
			ldap_message *m = reply(tmp, id, KORVI_LDAP_TAG_ExtendedResponse, 0);
			m->body.ExtendedResponse.oid = req->body.ExtendedRequest.oid;
			send_msg(m);
			break;
		}
		case KORVI_LDAP_TAG_UnbindRequest:
			close_conn();
			break;
		default:
			break; // an abandon has no answer
		}
		hpool_free(tmp);
	}

	// The client's LDAP stream: every whole PDU is answered in turn.
	void take_plain()
	{
		while (cfd >= 0 && !plain.empty()) {
			size_t size = 0;
			NTSTATUS st = ldap_full_packet(nullptr, data_blob_const(plain.data(), plain.size()), &size);
			if (NT_STATUS_EQUAL(st, STATUS_MORE_ENTRIES))
				return;
			if (!NT_STATUS_IS_OK(st)) {
				close_conn();
				return;
			}
			HPOOL_CTX *tmp = need(hpool_new(mem));
			ldap_message *req = need(new_ldap_message(tmp));
			korvi::ldap::ber_reader r{plain.data(), 0, size, false, false};
			st = korvi::ldap::decode_message(r, korvi_ldap_control_handlers(), req);
			plain.erase(plain.begin(), plain.begin() + (long)size);
			if (!NT_STATUS_IS_OK(st)) {
				hpool_free(tmp);
				close_conn();
				return;
			}
			answer(req);
			hpool_free(tmp);
		}
	}

	// Wrapped traffic: 4-byte length, then the security layer's token.
	void take_raw()
	{
		if (layer == nullptr) {
			plain.insert(plain.end(), raw.begin(), raw.end());
			raw.clear();
			take_plain();
			return;
		}
		while (cfd >= 0 && raw.size() >= 4) {
			uint32_t n =
			        ((uint32_t)raw[0] << 24) | ((uint32_t)raw[1] << 16) | ((uint32_t)raw[2] << 8) | raw[3];
			if (n > (1u << 24)) {
				close_conn();
				return;
			}
			if (raw.size() - 4 < n)
				return;
			HPOOL_CTX *tmp = need(hpool_new(mem));
			DATA_BLOB in = data_blob_const(raw.data() + 4, n), out;
			NTSTATUS st = gensec_unwrap(layer, tmp, &in, &out);
			raw.erase(raw.begin(), raw.begin() + 4 + n);
			if (!NT_STATUS_IS_OK(st)) {
				hpool_free(tmp);
				close_conn();
				return;
			}
			plain.insert(plain.end(), out.data, out.data + out.length);
			hpool_free(tmp);
			take_plain();
		}
	}

	static void on_conn(kloop_context *, kloop_fd *, uint16_t, void *p)
	{
		auto *s = static_cast<server *>(p);
		if (s->busy)
			return;
		uint8_t buf[16384];
		ssize_t n = recv(s->cfd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
			s->close_conn();
			return;
		}
		if (n < 0) {
			// The client has read all that was sent and turns its loop
			// waiting for an answer that will not come: hang up, as a
			// server whose peer went quiet. (A unix socket's send queue
			// holds what the peer has not read.)
			int unread = 0;
			if (ioctl(s->cfd, SIOCOUTQ, &unread) != 0 || unread > 0) {
				s->idle = 0;
				return;
			}
			if (++s->idle >= kIdleTurns) {
				if (s->holding) {
					std::vector<uint8_t> h;
					h.swap(s->held);
					s->holding = false;
					s->write_all(h.data(), h.size());
					s->idle = 0;
					return;
				}
				s->close_conn();
			}
			return;
		}
		s->idle = 0;
		s->raw.insert(s->raw.end(), buf, buf + n);
		s->take_raw();
	}

	static void on_listen(kloop_context *, kloop_fd *, uint16_t, void *p)
	{
		auto *s = static_cast<server *>(p);
		int fd = accept(s->lfd, nullptr, nullptr);
		if (fd < 0)
			return;
		if (s->cfd >= 0 || ++s->connections > kMaxConnections) {
			close(fd);
			return;
		}
		fcntl(fd, F_SETFL, O_NONBLOCK);
		s->cfd = fd;
		s->conn_mem = need(hpool_new(s->mem));
		// Writable always: the handler runs every loop turn and counts
		// the idle ones.
		s->cfde = need(kloop_add_fd(s->ev, s->conn_mem, fd, KLOOP_FD_READ | KLOOP_FD_WRITE, on_conn, s));
	}
};

void quiet(void *, int, const char *) {}

struct fixture {
	HPOOL_CTX *mem;
	kloop_context *ev;
	korvi::test::fake_auth *auth;
	std::string url;
	server srv;
	// One configuration per wrapping level, made once: making one sets
	// every default, and that panics when memory runs out.
	loadparm_context *lp[4] = {};
	gensec_settings *settings[4] = {};
	fixture()
	{
		signal(SIGPIPE, SIG_IGN);
		mem = need(hpool_new(nullptr));
		ev = kloop_context_init(mem);
		if (ev == nullptr)
			abort();
		kloop_loop_allow_nesting(ev);
		static const char *const wrapping[] = {"plain", "sign", "seal", "sign"};
		for (int i = 0; i < 4; i++) {
			lp[i] = need(loadparm_init(mem));
			if (!lpcfg_set_cmdline(lp[i], "client ldap sasl wrapping", wrapping[i]))
				abort();
			settings[i] = need(lpcfg_gensec_settings(mem, lp[i]));
		}
		gensec_init();
		auth = new korvi::test::fake_auth(mem, kPassword);
		const std::string &dir = korvi::test::process_dir("korvi-ldap-session-fuzz-");
		std::string path = dir + "/s";
		srv.lfd = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		if (path.size() >= sizeof(sun.sun_path))
			abort();
		memcpy(sun.sun_path, path.c_str(), path.size());
		if (srv.lfd < 0 || bind(srv.lfd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0 ||
		    listen(srv.lfd, 8) != 0)
			abort();
		srv.mem = mem;
		srv.ev = ev;
		srv.auth = auth;
		srv.lfde = need(kloop_add_fd(ev, mem, srv.lfd, KLOOP_FD_READ, server::on_listen, &srv));
		url = "ldapi://" + path;
	}
};


void session(fixture &fx, uint8_t h0, uint8_t h1)
{
	HPOOL_CTX *tmp = need(hpool_new(fx.mem));
	loadparm_context *lp = fx.lp[(h0 >> 2) & 3];
	fx.srv.settings = fx.settings[(h0 >> 2) & 3];
	int bind = h0 & 3;
	fx.srv.mech = bind == 2 ? "GSS-SPNEGO" : "NTLM";
	ldap_connection *conn = ldap4_new_connection(tmp, lp, fx.ev);
	if (conn == nullptr)
		abort();
	if (h0 & 0x10)
		ldap_set_reconn_params(conn, 2);
	if (!NT_STATUS_IS_OK(ldap4_connect(conn, fx.url.c_str())))
		abort();
	// The credentials live as long as the connection: a rebind uses them.
	cli_credentials *creds = need(cli_credentials_init(tmp));
	cli_credentials_set_username(creds, "alice", OBTAINED_SPECIFIED);
	cli_credentials_set_domain(creds, "KORVI", OBTAINED_SPECIFIED);
	cli_credentials_set_password(creds, kPassword, OBTAINED_SPECIFIED);
	cli_credentials_set_workstation(creds, "COMPUTER", OBTAINED_SPECIFIED);
	cli_credentials_set_kerberos_state(creds, KERBEROS_DISABLED);
	NTSTATUS st;
	if (bind == 0)
		st = ldap_bind_simple(conn, "cn=alice,dc=example,dc=org", kPassword);
	else if (bind == 3)
		st = ldap_bind_simple(conn, "", "");
	else
		st = ldap_bind_sasl(conn, creds, lp);
	(void)st;
	int ops = h1 & 7;
	for (int op = 0; op < ops; op++) {
		ldap_message *msg = need(new_ldap_message(tmp));
		switch (op) {
		case 0:
		case 5: {
			// paged: repeat with the cookie until it comes back empty
			vrx_paged_control pc = {2, 0, nullptr};
			vrx_control c = {VRX_CONTROL_PAGED_RESULTS_OID, 1, &pc};
			vrx_control *ctrls[] = {&c, nullptr};
			static const char *const attrs[] = {"cn", "objectClass", nullptr};
			for (int page = 0; page < 3; page++) {
				ldap_message **res = nullptr;
				vrx_control **resp = nullptr;
				st = ildap_search(conn, "dc=example,dc=org", KORVI_LDAP_SEARCH_SCOPE_SUB,
				                  "(objectClass=person)", attrs, false, ctrls, &resp, &res);
				int n = ildap_count_entries(conn, res);
				for (int i = 0; i < n; i++)
					(void)res[i]->type;
				vrx_paged_control *got = nullptr;
				for (size_t i = 0; resp != nullptr && resp[i] != nullptr; i++) {
					if (resp[i]->oid != nullptr &&
					    strcmp(resp[i]->oid, VRX_CONTROL_PAGED_RESULTS_OID) == 0)
						got = static_cast<vrx_paged_control *>(resp[i]->data);
				}
				hpool_free(res);
				if (!NT_STATUS_IS_OK(st) || got == nullptr || got->cookie_len <= 0) {
					hpool_free(resp);
					break;
				}
				pc.cookie = static_cast<char *>(
				        need(hpool_memdup(tmp, got->cookie, (size_t)got->cookie_len)));
				pc.cookie_len = got->cookie_len;
				hpool_free(resp);
			}
			break;
		}
		case 1: {
			msg->type = KORVI_LDAP_TAG_ModifyRequest;
			auto &m = msg->body.ModifyRequest;
			m.dn = "cn=u0,dc=example,dc=org";
			m.num_mods = 1;
			m.mods = need(hpool_zero(msg, struct ldap_mod));
			m.mods->type = KORVI_LDAP_MODIFY_REPLACE;
			m.mods->attrib.name = "description";
			m.mods->attrib.num_values = 1;
			m.mods->attrib.values = need(hpool_zero(msg, struct vrx_val));
			*m.mods->attrib.values = {(uint8_t *)"changed", 7};
			st = ldap_transaction(conn, msg);
			break;
		}
		case 2: {
			msg->type = KORVI_LDAP_TAG_AddRequest;
			auto &a = msg->body.AddRequest;
			a.dn = "cn=new,dc=example,dc=org";
			a.num_attributes = 1;
			a.attributes = need(hpool_zero(msg, struct vrx_message_element));
			a.attributes->name = "objectClass";
			a.attributes->num_values = 1;
			a.attributes->values = need(hpool_zero(msg, struct vrx_val));
			*a.attributes->values = {(uint8_t *)"person", 6};
			st = ldap_transaction(conn, msg);
			break;
		}
		case 3:
			msg->type = KORVI_LDAP_TAG_DelRequest;
			msg->body.DelRequest.dn = "cn=new,dc=example,dc=org";
			st = ldap_transaction(conn, msg);
			break;
		case 4: {
			msg->type = KORVI_LDAP_TAG_ExtendedRequest;
			msg->body.ExtendedRequest.oid = "1.3.6.1.4.1.4203.1.11.3"; // who am I
			ldap_request *req = ldap_request_send(conn, msg);
			ldap_message *r = nullptr;
			if (req != nullptr)
				(void)ldap_result_one(req, &r, KORVI_LDAP_TAG_ExtendedResponse);
			hpool_free(req);
			break;
		}
		case 6:
			(void)ldap_rebind(conn);
			break;
		default:
			break;
		}
		hpool_free(msg);
		char *text = ldap_errstr(conn, tmp, st);
		hpool_free(text);
	}
	hpool_free(conn);
	fx.srv.close_conn();
	hpool_free(tmp);
	fx.srv.settings = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture fx;
	debug_set_callback(nullptr, quiet);
	if (size < 2)
		return 0;
	fx.srv.changes.clear();
	for (size_t off = 2; off + 4 <= size && fx.srv.changes.size() < 16; off += 4)
		fx.srv.changes.push_back(
		        {data[off], (uint8_t)(data[off + 1] % kActions), data[off + 2], data[off + 3]});
	fx.srv.msgno = 0;
	fx.srv.connections = 0;
	session(fx, data[0], data[1]);
	return 0;
}
