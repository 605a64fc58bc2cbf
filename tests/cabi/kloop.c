/* The event loop and the socket helpers through their C interface. */
#include <korvi/async_sock.h>
#include <korvi/kloop.h>

static void on_timer(struct kloop_context *ev, struct kloop_timer *te, struct timeval now, void *private_data)
{
	(void)ev;
	(void)te;
	(void)now;
	++*(int *)private_data;
}

/* Gives kloop_req_create a state type to allocate; standard C does not allow a struct without
   members. */
struct cabi_state {
	int unused;
};

int cabi_kloop(void)
{
	void *mem = hpool_new(NULL);
	struct kloop_context *ev = kloop_context_init(mem);
	struct kloop_req *req;
	struct cabi_state *state;
	NTSTATUS status;
	int fired = 0;
	int ok = 1;

	if (ev == NULL)
		return 1;
	/* A zero time is already due, so a single pass of the loop must fire the timer, exactly once. */
	kloop_add_timer(ev, ev, kloop_timeval_zero(), on_timer, &fired);
	ok = ok && kloop_loop_once(ev) == 0 && fired == 1;

	req = kloop_req_create(mem, &state, struct cabi_state);
	ok = ok && req != NULL;
	/* The request is failed by hand, with no loop running, and both ways of reading the error must
	   give the same status. */
	kloop_req_nterror(req, NT_STATUS_ACCESS_DENIED);
	ok = ok && kloop_req_is_nterror(req, &status) && NT_STATUS_EQUAL(status, NT_STATUS_ACCESS_DENIED);
	ok = ok && NT_STATUS_EQUAL(kloop_req_simple_recv_ntstatus(req), NT_STATUS_ACCESS_DENIED);

	/* The wakeup is due 1000 microseconds from now; kloop_req_poll drives ev until the request is
	   finished, and only then is the result received. */
	req = kloop_wakeup_send(mem, ev, kloop_timeval_current_ofs(0, 1000));
	ok = ok && kloop_req_poll(req, ev) && kloop_wakeup_recv(req);

	hpool_free(mem);
	return ok ? 0 : 1;
}
