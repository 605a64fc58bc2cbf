// The mailslot GETDC query: a SAM logon request in a datagram to a domain
// controller, handed to the NetBIOS daemon in a MSG_SEND_PACKET message;
// the reply comes back through the unexpected-packet service on a reply
// mailslot named after the controller's address, and only a reply from the
// controller asked is taken.
#include <korvi/nbt_getdc.h>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/nb_packet.h>
#include <korvi/nbt.h>
#include <korvi/param_accessors.h>
#include <korvi/serverid.h>
#include <korvi/status.h>
#include <korvi/util_genrand.h>
#include <korvi/util_pidfile.h>
#include <korvi/util_string.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <ctime>

#include "nbt/getdc_hook.h"
#include "ndr/typed_fn.h"
#include "hpool/hpool_internal.h"

#include "util/blob/byteorder.h"
#include "util/misc/chunk_watch.h"
#include "kloop/blocking.h"
#include "os/narrow.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

using korvi::store_le32;

namespace korvi::nbt {

constinit hook<NTSTATUS(DATA_BLOB *blob, void *mem_ctx, struct netlogon_samlogon_response *r)> samlogon_response_pull;
constinit hook<void(struct netlogon_samlogon_response *r)> samlogon_response_map;

} // namespace korvi::nbt

namespace {

constexpr char kNtlogon[] = "\\MAILSLOT\\NET\\NTLOGON";

struct nbt_getdc_state {
	struct kloop_context *ev;
	// the caller may free it while the reader connects
	struct korvi::util::chunk_watch *msg_ctx;
	struct nb_packet_reader *reader;
	const char *my_mailslot;
	pid_t nsvd_pid;
	struct sockaddr_storage dc_addr;
	const char *domain_name;
	const struct dom_sid *sid;
	uint32_t nt_version;
	uint32_t nt_version_out;
	const char *dc_name;
	struct netlogon_samlogon_response *samlogon_response;
	struct packet_struct p;
};

void put_nmb_name_record(uint8_t *b, const struct nmb_name *n)
{
	memcpy(b, n->name, 16);
	memcpy(b + 16, n->scope, 64);
	store_le32(b + 80, n->name_type);
}

// A SMB mailslot write of payload to mailslot in p's datagram data.
bool prep_mailslot(struct packet_struct *p, const char *mailslot, const DATA_BLOB &payload)
{
	struct dgram_packet *dgram = &p->packet.dgram;
	size_t namelen = strlen(mailslot);
	if (payload.length > MAX_DGRAM_SIZE || namelen > MAX_DGRAM_SIZE || payload.length + namelen + 74 > MAX_DGRAM_SIZE) {
		DEBUG(0, ("cli_send_mailslot: Cannot write beyond end of packet\n"));
		return false;
	}
	auto *d = (uint8_t *)dgram->data;
	memset(d, 0, 69);
	memcpy(d, "\xffSMB", 4);
	d[4] = 0x25;
	d[32] = 17;
	auto put16 = [](uint8_t *b, size_t v) {
		b[0] = korvi::low_bits<uint8_t>(v);
		b[1] = korvi::low_bits<uint8_t>(v >> 8);
	};
	put16(d + 35, payload.length);
	put16(d + 55, payload.length);
	put16(d + 57, 70 + namelen);
	d[59] = 3;
	put16(d + 61, 1);
	put16(d + 65, 2);
	put16(d + 67, namelen + 1 + payload.length);
	memcpy(d + 69, mailslot, namelen + 1);
	memcpy(d + 69 + namelen + 1, payload.data, payload.length);
	size_t datasize = 69 + namelen + 1 + payload.length;
	KORVI_BOUND(datasize <= MAX_DGRAM_SIZE); // checked on entry
	dgram->datasize = (int)datasize;
	return true;
}

bool prep_getdc_request(nbt_getdc_state *state, uint16_t dgm_id)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	const char *my_name = lp_netbios_name();
	struct nbt_netlogon_packet packet;
	memset(&packet, 0, sizeof(packet));
	packet.command = LOGON_SAM_LOGON_REQUEST;
	struct NETLOGON_SAM_LOGON_REQUEST *s = &packet.req.logon;
	s->request_count = 0;
	s->computer_name = my_name;
	s->user_name = hpool_asprintf(frame, "%s$", my_name);
	s->mailslot_name = state->my_mailslot;
	s->acct_control = 0x80;
	if (state->sid != nullptr) {
		s->sid = *state->sid;
	}
	s->nt_version = state->nt_version;
	s->lmnt_token = 0xffff;
	s->lm20_token = 0xffff;
	bool ok = false;
	DATA_BLOB blob;
	if (s->user_name != nullptr) {
		if (DEBUGLVL(10)) {
			ndr_print_debug(korvi::ndr::print_fn<ndr_print_nbt_netlogon_packet>, "packet", &packet);
		}
		ok = ndr_push_struct_blob(&blob, frame, &packet, korvi::ndr::push_fn<ndr_push_nbt_netlogon_packet>) ==
		     NDR_ERR_SUCCESS;
	}
	if (ok) {
		struct packet_struct *p = &state->p;
		memset(p, 0, sizeof(*p));
		struct dgram_packet *dgram = &p->packet.dgram;
		dgram->header.msg_type = 0x11;
		dgram->header.flags.node_type = 2;
		dgram->header.flags.first = true;
		dgram->header.flags.more = false;
		dgram->header.dgm_id = dgm_id;
		make_nmb_name(&dgram->source_name, my_name, 0);
		make_nmb_name(&dgram->dest_name, state->domain_name, 0x1C);
		ok = prep_mailslot(p, kNtlogon, blob);
		if (ok) {
			p->kind = PACKET_KIND_DGRAM;
			p->ip = reinterpret_cast<const struct sockaddr_in *>(&state->dc_addr)->sin_addr;
			p->timestamp = time(nullptr);
			char addr[INET_ADDRSTRLEN];
			inet_ntop(AF_INET, &p->ip, addr, sizeof(addr));
			DEBUG(4, ("send_mailslot: Sending to mailslot %s from %s ", kNtlogon,
			          nmb_namestr(&dgram->source_name)));
			DEBUGADD(4, ("to %s IP %s\n", nmb_namestr(&dgram->dest_name), addr));
		}
	}
	hpool_free(frame);
	return ok;
}

// The record as the daemon reads it: 816 bytes of 32-bit little-endian
// fields, whatever this process's own layout.
void marshall_packet(const struct packet_struct *p, uint8_t out[816])
{
	memset(out, 0, 816);
	const struct dgram_packet *d = &p->packet.dgram;
	out[8] = p->locked ? 1 : 0;
	memcpy(out + 12, &p->ip, 4);
	store_le32(out + 16, (uint32_t)p->port);
	store_le32(out + 20, (uint32_t)p->in_fd);
	store_le32(out + 24, (uint32_t)p->out_fd);
	store_le32(out + 28, korvi::low_bits<uint32_t>(p->timestamp));
	store_le32(out + 32, (uint32_t)p->kind);
	store_le32(out + 36, (uint32_t)d->header.msg_type);
	store_le32(out + 40, (uint32_t)d->header.flags.node_type);
	out[44] = d->header.flags.first ? 1 : 0;
	out[45] = d->header.flags.more ? 1 : 0;
	store_le32(out + 48, (uint32_t)d->header.dgm_id);
	memcpy(out + 52, &d->header.source_ip, 4);
	store_le32(out + 56, (uint32_t)d->header.source_port);
	store_le32(out + 60, (uint32_t)d->header.dgm_length);
	store_le32(out + 64, (uint32_t)d->header.packet_offset);
	put_nmb_name_record(out + 68, &d->source_name);
	put_nmb_name_record(out + 152, &d->dest_name);
	store_le32(out + 236, (uint32_t)d->datasize);
	memcpy(out + 240, d->data, MAX_DGRAM_SIZE);
}

// The extended form of any SAM logon response.
void map_to_ex(struct netlogon_samlogon_response *r)
{
	struct NETLOGON_SAM_LOGON_RESPONSE_EX ex;
	memset(&ex, 0, sizeof(ex));
	if (r->response_version & NETLOGON_NT_VERSION_5EX) {
		return;
	}
	if (r->response_version & NETLOGON_NT_VERSION_5) {
		const struct NETLOGON_SAM_LOGON_RESPONSE *n = &r->data.nt5;
		ex.command = n->command;
		ex.server_type = n->server_type;
		ex.domain_uuid = n->domain_uuid;
		ex.forest = n->forest;
		ex.dns_domain = n->dns_domain;
		ex.pdc_dns_name = n->pdc_dns_name;
		ex.domain_name = n->domain_name;
		ex.pdc_name = n->pdc_name;
		ex.user_name = n->user_name;
		ex.sockaddr.pdc_ip = n->pdc_ip;
		ex.nt_version = n->nt_version;
		ex.lmnt_token = n->lmnt_token;
		ex.lm20_token = n->lm20_token;
	} else {
		const struct NETLOGON_SAM_LOGON_RESPONSE_NT40 *n = &r->data.nt4;
		ex.command = n->command;
		ex.domain_name = n->domain_name;
		ex.pdc_name = n->pdc_name;
		ex.user_name = n->user_name;
		ex.nt_version = n->nt_version;
		ex.lmnt_token = n->lmnt_token;
		ex.lm20_token = n->lm20_token;
	}
	r->data.nt5_ex = ex;
	r->response_version = NETLOGON_NT_VERSION_5EX;
}

// The response by its version word where the response formats are built
// in, else with the generated pull alone.
bool pull_samlogon(DATA_BLOB *blob, struct netlogon_samlogon_response *r)
{
	if (auto *pull = korvi::nbt::samlogon_response_pull.get())
		return NT_STATUS_IS_OK(pull(blob, r, r));
	struct ndr_pull *ndr = ndr_pull_init_blob(blob, r);
	return ndr != nullptr &&
	       ndr_pull_netlogon_samlogon_response(ndr, NDR_SCALARS | NDR_BUFFERS, r) == NDR_ERR_SUCCESS;
}

// Decodes a reply datagram into state; false for anything that is not a
// SAM logon response for the domain asked.
bool parse_getdc_response(struct packet_struct *packet, nbt_getdc_state *state)
{
	struct dgram_packet *p = &packet->packet.dgram;
	if (p->datasize < 4) {
		DEBUG(1, ("invalid length: %d\n", p->datasize));
		return false;
	}
	if (memcmp(p->data, "\xffSMB", 4) != 0) {
		DEBUG(1, ("invalid packet\n"));
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	bool ok = false;
	DATA_BLOB buf = data_blob_const(p->data + 4, (size_t)p->datasize - 4);
	struct dgram_smb_packet smb;
	memset(&smb, 0, sizeof(smb));
	struct netlogon_samlogon_response *r = nullptr;
	do {
		if (ndr_pull_union_blob_all(&buf, frame, &smb, DGRAM_SMB,
		                            korvi::ndr::pull_fn<ndr_pull_dgram_smb_packet>) != NDR_ERR_SUCCESS) {
			DEBUG(1, ("failed to parse packet\n"));
			break;
		}
		if (smb.smb_command != SMB_TRANSACTION) {
			DEBUG(1, ("invalid smb_command: %d\n", smb.smb_command));
			break;
		}
		if (DEBUGLVL(10)) {
			ndr_print_debug(korvi::ndr::print_fn<ndr_print_dgram_smb_packet>, "smb", &smb);
		}
		r = hpool_zero(state, struct netlogon_samlogon_response);
		if (r == nullptr) {
			break;
		}
		if (!pull_samlogon(&smb.body.trans.data, r)) {
			hpool_free(r);
			r = nullptr;
			break;
		}
		uint32_t version = r->response_version;
		if (auto *map = korvi::nbt::samlogon_response_map.get())
			map(r);
		else
			map_to_ex(r);
		const char *domain = r->data.nt5_ex.domain_name != nullptr ? r->data.nt5_ex.domain_name : "";
		if (!strequal(domain, state->domain_name)) {
			DEBUG(3, ("GetDC: Expected domain %s, got %s\n", state->domain_name, domain));
			hpool_free(r);
			r = nullptr;
			break;
		}
		const char *name = r->data.nt5_ex.pdc_name != nullptr ? r->data.nt5_ex.pdc_name : "";
		for (int i = 0; i < 2 && *name == '\\'; i++) {
			name++;
		}
		state->dc_name = hpool_strdup(state, name);
		if (state->dc_name == nullptr) {
			hpool_free(r);
			r = nullptr;
			break;
		}
		state->nt_version_out = version;
		state->samlogon_response = r;
		DEBUG(10, ("GetDC gave name %s for domain %s\n", state->dc_name, state->domain_name));
		ok = true;
	} while (false);
	hpool_free(frame);
	return ok;
}

void got_response(struct kloop_req *subreq);

bool read_next(struct kloop_req *req, nbt_getdc_state *state)
{
	struct kloop_req *subreq = nb_packet_read_send(state, state->ev, state->reader);
	if (kloop_req_nomem(subreq, req)) {
		return false;
	}
	kloop_req_set_callback(subreq, got_response, req);
	return true;
}

void got_response(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<nbt_getdc_state *>(_kloop_req_data(req));
	struct packet_struct *p = nullptr;
	NTSTATUS status = nb_packet_read_recv(subreq, &p);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	// anybody on the LAN can send to the reply mailslot
	const auto *dc = reinterpret_cast<const struct sockaddr_in *>(&state->dc_addr);
	if (p->ip.s_addr != dc->sin_addr.s_addr) {
		char addr[INET_ADDRSTRLEN];
		DEBUG(3, ("GetDC: ignoring a reply from %s\n", inet_ntop(AF_INET, &p->ip, addr, sizeof(addr))));
		free_packet(p);
		(void)read_next(req, state);
		return;
	}
	bool ok = parse_getdc_response(p, state);
	free_packet(p);
	if (!ok) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	kloop_req_done(req);
}

void reader_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<nbt_getdc_state *>(_kloop_req_data(req));
	NTSTATUS status = nb_packet_reader_recv(subreq, state, &state->reader);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("nb_packet_reader_recv returned %s\n", nt_errstr(status)));
		kloop_req_nterror(req, status);
		return;
	}
	uint8_t msg[816];
	marshall_packet(&state->p, msg);
	auto *msg_ctx = korvi::util::watched<struct messaging_context>(state->msg_ctx);
	if (msg_ctx == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	status = messaging_send_buf(msg_ctx, pid_to_procid(state->nsvd_pid), MSG_SEND_PACKET, msg, sizeof(msg));
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("messaging_send_buf returned %s\n", nt_errstr(status)));
		kloop_req_nterror(req, status);
		return;
	}
	(void)read_next(req, state);
}

} // namespace

struct kloop_req *nbt_getdc_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct messaging_context *msg_ctx,
                                 const struct sockaddr_storage *dc_addr, const char *domain_name,
                                 const struct dom_sid *sid, uint32_t nt_version) noexcept
{
	nbt_getdc_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct nbt_getdc_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->msg_ctx = korvi::util::chunk_watch_new(state, msg_ctx);
	if (msg_ctx != nullptr && kloop_req_nomem(state->msg_ctx, req)) {
		return kloop_req_post(req, ev);
	}
	state->nt_version = nt_version;
	if (dc_addr->ss_family != AF_INET) {
		return nterror_posted(req, ev, NT_STATUS_NOT_SUPPORTED, __location__);
	}
	state->dc_addr = *dc_addr;
	state->domain_name = hpool_strdup(state, domain_name != nullptr ? domain_name : "");
	if (kloop_req_nomem(state->domain_name, req)) {
		return kloop_req_post(req, ev);
	}
	if (sid != nullptr) {
		auto *copy = hpool_zero(state, struct dom_sid);
		if (kloop_req_nomem(copy, req)) {
			return kloop_req_post(req, ev);
		}
		*copy = *sid;
		state->sid = copy;
	}
	uint32_t dc_ip = ntohl(reinterpret_cast<const struct sockaddr_in *>(dc_addr)->sin_addr.s_addr);
	// the first octet is the least significant byte of the number
	uint32_t swapped = ((dc_ip & 0xFF) << 24) | ((dc_ip & 0xFF00) << 8) | ((dc_ip >> 8) & 0xFF00) | (dc_ip >> 24);
	state->my_mailslot = hpool_asprintf(state, "%s%X", "\\MAILSLOT\\NET\\GETDC", swapped);
	if (kloop_req_nomem(state->my_mailslot, req)) {
		return kloop_req_post(req, ev);
	}
	state->nsvd_pid = pidfile_pid(lp_pid_directory(), "nsvd");
	if (state->nsvd_pid == 0) {
		DEBUG(3, ("No nsvd found\n"));
		return nterror_posted(req, ev, NT_STATUS_NOT_SUPPORTED, __location__);
	}
	uint8_t rnd[2];
	generate_random_buffer(rnd, 2);
	uint16_t dgm_id = (uint16_t)(((rnd[0] << 8) | rnd[1]) & 0x7FFF);
	if (!prep_getdc_request(state, dgm_id)) {
		DEBUG(3, ("prep_getdc_request failed\n"));
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	struct kloop_req *subreq = nb_packet_reader_send(state, ev, PACKET_KIND_DGRAM, -1, state->my_mailslot);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, reader_done, req);
	return req;
}

NTSTATUS nbt_getdc_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint32_t *nt_version, const char **dc_name,
                        struct netlogon_samlogon_response **samlogon_response) noexcept
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *state = static_cast<nbt_getdc_state *>(_kloop_req_data(req));
	if (nt_version != nullptr) {
		*nt_version = state->nt_version_out;
	}
	if (dc_name != nullptr) {
		*dc_name = hpool_move(mem_ctx, &state->dc_name);
	}
	if (samlogon_response != nullptr) {
		*samlogon_response = hpool_move(mem_ctx, &state->samlogon_response);
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS nbt_getdc(struct messaging_context *msg_ctx, uint32_t timeout_in_seconds,
                   const struct sockaddr_storage *dc_addr, const char *domain_name, const struct dom_sid *sid,
                   uint32_t nt_version, HPOOL_CTX *mem_ctx, uint32_t *pnt_version, const char **dc_name,
                   struct netlogon_samlogon_response **samlogon_response) noexcept
{
	struct timeval end = kloop_timeval_current_ofs(timeout_in_seconds, 0);
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *, struct kloop_context *ev) {
		        return nbt_getdc_send(ev, ev, msg_ctx, dc_addr, domain_name, sid, nt_version);
	        },
	        [&](struct kloop_req *req) {
		        return nbt_getdc_recv(req, mem_ctx, pnt_version, dc_name, samlogon_response);
	        },
	        &end);
}
