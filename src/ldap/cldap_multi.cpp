// The netlogon ping to several domain controllers at once, staggered so
// that servers beyond the first few are asked only while answers are
// missing, and the single-server form the directory utilities use.
#include <korvi/cldap.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/param_accessors.h>
#include <korvi/status.h>
#include <korvi/tsocket.h>
#include <korvi/util_net.h>

#include <cerrno>
#include <cstring>

#include "auth/krb5/cldap_ping_hook.h"
#include "hpool/hpool_internal.h"
#include "ldap/cldap_internal.h"
#include "kloop/posted.h"
#include "os/narrow.h"

using korvi::kloop::nterror_posted;

namespace {

// Servers are known by their index: entry i of cldap, subreqs, ios and responses belongs to the
// same server, and each array has num_servers entries. Of the counts, num_good_received never
// exceeds num_received, which never exceeds num_sent.
struct cldap_multi_netlogon_state {
	struct kloop_context *ev;
	int num_servers;
	int min_servers;
	struct cldap_socket **cldap;
	struct kloop_req **subreqs;
	struct cldap_netlogon *ios;
	// Also the index of the next server to ask; one skipped for want of a socket counts too.
	int num_sent;
	// Servers that are settled, whether by a good answer, a failed one or a missing socket.
	int num_received;
	int num_good_received;
	struct netlogon_samlogon_response **responses;
};

void multi_done(struct kloop_req *subreq);
void multi_next(struct kloop_req *subreq);

// Pings server i. A server without a socket counts as answered without a
// response, so the ping can end early once every other server answered.
bool send_one(struct kloop_req *req, struct cldap_multi_netlogon_state *state)
{
	// Callers must make sure that num_sent is below num_servers, since the index isn't checked
	// here.
	int i = state->num_sent++;
	if (state->cldap[i] == nullptr) {
		state->num_received++;
		return true;
	}
	// The sub-request hangs under an array of the state, so it goes when the state goes.
	state->subreqs[i] = cldap_netlogon_send(state->subreqs, state->ev, state->cldap[i], &state->ios[i]);
	if (kloop_req_nomem(state->subreqs[i], req)) {
		return false;
	}
	kloop_req_set_callback(state->subreqs[i], multi_done, req);
	return true;
}

// Ends the request once enough good answers are in or no server is left to wait for. With 5
// servers and min_servers 2, two good answers end it at once, but five settled servers with one
// good answer end it as a success too. On true the request has ended, and the caller must return
// without touching the state.
bool finished(struct kloop_req *req, struct cldap_multi_netlogon_state *state)
{
	if (state->num_received == state->num_servers || state->num_good_received >= state->min_servers) {
		kloop_req_done(req);
		return true;
	}
	return false;
}

// Sets the single timer that leads to the next server, 100000 microseconds (0.1 s) from now. With
// 5 servers and min_servers 2, servers 0 and 1 are asked at once and servers 2, 3 and 4 after
// about 0.1, 0.2 and 0.3 s, unless the request ends before.
bool arm_next(struct kloop_req *req, struct cldap_multi_netlogon_state *state)
{
	struct kloop_req *w = kloop_wakeup_send(state, state->ev, kloop_timeval_current_ofs(0, 100000));
	if (kloop_req_nomem(w, req)) {
		return false;
	}
	kloop_req_set_callback(w, multi_next, req);
	return true;
}

void multi_next(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(kloop_req_callback_data_void(subreq));
	auto *state = kloop_req_data(req, struct cldap_multi_netlogon_state);
	bool ok = kloop_wakeup_recv(subreq);
	hpool_free(subreq);
	if (!ok) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	// The check is needed here because a server without a socket brings no callback. If servers 0
	// and 1 of three have failed and server 2 has no socket, skipping it raises num_received to 3,
	// and nothing later would end the request.
	if (!send_one(req, state) || finished(req, state)) {
		return;
	}
	// After the last server no timer is set, and multi_done alone ends the request.
	if (state->num_sent < state->num_servers) {
		(void)arm_next(req, state);
	}
}

void multi_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(kloop_req_callback_data_void(subreq));
	auto *state = kloop_req_data(req, struct cldap_multi_netlogon_state);
	// The callback carries only the parent request, so the server's index is found by looking for
	// the sub-request among those sent.
	int i = 0;
	while (i < state->num_sent && state->subreqs[i] != subreq) {
		i++;
	}
	if (i == state->num_sent) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	// Cleared before the sub-request is freed, so that the array keeps no pointer to freed memory.
	state->subreqs[i] = nullptr;
	// The answer is read under the responses array, so it travels along when
	// cldap_multi_netlogon_recv moves that array to the caller.
	NTSTATUS status = cldap_netlogon_recv(subreq, state->responses, &state->ios[i]);
	hpool_free(subreq);
	// Failures count as well; otherwise a ping whose servers all fail would not end by itself. The
	// failed server's entry in responses stays null.
	state->num_received++;
	if (NT_STATUS_IS_OK(status)) {
		state->responses[i] = state->ios[i].out.netlogon;
		state->num_good_received++;
	}
	(void)finished(req, state);
}

} // namespace

struct kloop_req *cldap_multi_netlogon_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                            const struct tsocket_address *const *servers, int num_servers,
                                            const char *domain, const char *hostname, unsigned ntversion,
                                            int min_servers) noexcept
{
	(void)hostname; // kept by the callers' interface, never sent
	struct cldap_multi_netlogon_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cldap_multi_netlogon_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->num_servers = num_servers;
	state->min_servers = min_servers;
	// Refusing num_servers below min_servers also keeps the first round of sends within the
	// arrays.
	if (servers == nullptr || num_servers < 0 || min_servers < 0 || num_servers < min_servers) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	size_t n = (size_t)num_servers;
	state->cldap = hpool_zero_array(state, struct cldap_socket *, n);
	state->subreqs = hpool_zero_array(state, struct kloop_req *, n);
	state->ios = hpool_zero_array(state, struct cldap_netlogon, n);
	state->responses = hpool_zero_array(state, struct netlogon_samlogon_response *, n);
	// With no servers, a null array is not taken for want of memory.
	if (n > 0 && (state->cldap == nullptr || state->subreqs == nullptr || state->ios == nullptr ||
	              state->responses == nullptr)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	for (int i = 0; i < num_servers; i++) {
		// A socket that can't be made doesn't fail the ping: the null entry makes send_one count
		// the server as settled.
		NTSTATUS status = cldap_socket_init(state->cldap, nullptr, servers[i], &state->cldap[i]);
		if (!NT_STATUS_IS_OK(status)) {
			HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
			char *text = frame != nullptr ? tsocket_address_string(servers[i], frame) : nullptr;
			DEBUG(3, ("%s: cldap_socket_init failed for %s  error %s\n", "cldap_multi_netlogon_send",
			          text != nullptr ? text : "", nt_errstr(status)));
			hpool_free(frame);
			state->cldap[i] = nullptr;
		}
		struct cldap_netlogon *io = &state->ios[i];
		io->in.dest_address = nullptr;
		io->in.dest_port = 0;
		io->in.realm = domain;
		io->in.version = ntversion;
		io->in.acct_control = -1;
		// Responses keep the form they arrived in, so a caller that needs one form must check
		// response_version.
		io->in.map_response = false;
	}
	for (int i = 0; i < min_servers; i++) {
		if (!send_one(req, state)) {
			return kloop_req_post(req, ev);
		}
	}
	// Sends may already have settled everything: with two servers, min_servers 2 and no socket for
	// either, num_received is 2 and no callback would follow. A min_servers of 0 ends here too,
	// with nobody asked.
	if (finished(req, state)) {
		return kloop_req_post(req, ev);
	}
	if (state->num_sent < num_servers && !arm_next(req, state)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

// On success the array belongs to mem_ctx, indexed as servers was, with null for each server that
// gave no good answer.
NTSTATUS cldap_multi_netlogon_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                   struct netlogon_samlogon_response ***responses) noexcept
{
	if (req == nullptr || responses == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *state = kloop_req_data(req, struct cldap_multi_netlogon_state);
	NTSTATUS status;
	// A timeout is not an error here: the answers gathered so far are handed over with
	// NT_STATUS_OK, and there may be none.
	if (kloop_req_is_nterror(req, &status) && !NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT)) {
		kloop_req_received(req);
		return status;
	}
	*responses = hpool_move(mem_ctx, &state->responses);
	kloop_req_received(req);
	return NT_STATUS_OK;
}

// The timeout is a point in time, not a length: ads_cldap_netlogon passes the current time plus
// its seconds.
NTSTATUS cldap_multi_netlogon(HPOOL_CTX *mem_ctx, const struct tsocket_address *const *servers, int num_servers,
                              const char *domain, const char *hostname, unsigned ntversion, int min_servers,
                              struct timeval timeout, struct netlogon_samlogon_response ***responses) noexcept
{
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return cldap_multi_netlogon_send(frame, ev, servers, num_servers, domain, hostname, ntversion,
		                                         min_servers);
	        },
	        [&](struct kloop_req *req) { return cldap_multi_netlogon_recv(req, mem_ctx, responses); }, &timeout);
}

// Writes *reply only on success. Working memory hangs under frame, which every later return must
// free.
bool ads_cldap_netlogon(HPOOL_CTX *mem_ctx, struct sockaddr_storage *ss, const char *realm, uint32_t nt_version,
                        struct netlogon_samlogon_response **reply) noexcept
{
	if (ss == nullptr || reply == nullptr) {
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	char addr[INET6_ADDRSTRLEN];
	print_sockaddr(addr, sizeof(addr), ss);
	struct tsocket_address *dest = nullptr;
	// Only the address of ss is used; the port is 389 whatever ss holds.
	if (_tsocket_address_inet_from_strings(frame, "ip", addr, 389, &dest, __location__) != 0) {
		NTSTATUS status = map_nt_error_from_unix(errno);
		DEBUG(2, ("Failed to create cldap tsocket_address for %s - %s\n", addr, nt_errstr(status)));
		hpool_free(frame);
		return false;
	}
	int configured = lp_ldap_timeout();
	// Whole seconds: 5 or less gives 3, 6 gives 3 and 15 gives 7.
	int timeout = configured <= 5 ? 3 : configured / 2;
	// 3, or half a configured value above 5
	KORVI_BOUND(timeout > 0);
	struct netlogon_samlogon_response **responses = nullptr;
	const struct tsocket_address *servers[1] = {dest};
	NTSTATUS status = cldap_multi_netlogon(frame, servers, 1, realm, nullptr, nt_version, 1,
	                                       kloop_timeval_current_ofs((uint32_t)timeout, 0), &responses);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(2, ("ads_cldap_netlogon: cldap_multi_netlogon failed: %s\n", nt_errstr(status)));
		hpool_free(frame);
		return false;
	}
	// An OK status doesn't promise an answer: the one server may have failed or the time run out.
	if (responses == nullptr || responses[0] == nullptr) {
		DEBUG(2, ("ads_cldap_netlogon: did not get a reply\n"));
		hpool_free(frame);
		return false;
	}
	*reply = hpool_move(mem_ctx, &responses[0]);
	hpool_free(frame);
	return true;
}

bool ads_cldap_netlogon_5(HPOOL_CTX *mem_ctx, struct sockaddr_storage *ss, const char *realm,
                          struct NETLOGON_SAM_LOGON_RESPONSE_EX *reply5) noexcept
{
	if (reply5 == nullptr) {
		return false;
	}
	struct netlogon_samlogon_response *reply = nullptr;
	if (!ads_cldap_netlogon(mem_ctx, ss, realm, NETLOGON_NT_VERSION_5 | NETLOGON_NT_VERSION_5EX, &reply)) {
		return false;
	}
	// The server may answer in another form than the one asked for, and nt5_ex may be read only
	// when the version matches.
	if (reply->response_version != NETLOGON_NT_VERSION_5EX) {
		DEBUG(0, ("ads_cldap_netlogon_5: nt_version mismatch: 0x%08x\n", reply->response_version));
		// The reply already hangs under mem_ctx and would otherwise stay there until that is
		// freed.
		hpool_free(reply);
		return false;
	}
	// the strings stay under the reply, which stays under mem_ctx
	*reply5 = reply->data.nt5_ex;
	return true;
}

// The Kerberos configuration writer pings its KDC candidates through this.
[[maybe_unused]] static const bool ping_hook_installed =
        (korvi::auth::cldap_multi_netlogon.install(cldap_multi_netlogon), true);
