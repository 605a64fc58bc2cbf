/* A host program that happens to define names the library reaches through
 * its internal hooks (configuration, messaging, default paths, NetBIOS)
 * must change nothing: the library keeps its own behaviour. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/socket.h>
#include <korvi/util_identity.h>

static int host_called;

struct loadparm_context;
struct loadparm_service;
struct nbt_name_request;

const char **lpcfg_interfaces(struct loadparm_context *lp_ctx)
{
	static const char *list[] = {"192.0.2.77/24", NULL};
	(void)lp_ctx;
	host_called++;
	return list;
}

bool lpcfg_parm_bool(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                     const char *option, bool default_v)
{
	(void)lp_ctx, (void)service, (void)type, (void)option, (void)default_v;
	host_called++;
	return false;
}

struct messaging_context *messaging_init(void *mem_ctx, struct kloop_context *ev)
{
	static char fake;
	(void)mem_ctx, (void)ev;
	host_called++;
	return (struct messaging_context *)&fake;
}

const char *get_dyn_MODULESDIR(void)
{
	host_called++;
	return "/host/modules";
}

const char *get_dyn_SHLIBEXT(void)
{
	host_called++;
	return "host";
}

void nbt_name_request_set_async(struct nbt_name_request *req, void (*fn)(struct nbt_name_request *), void *private_data)
{
	(void)req, (void)fn, (void)private_data;
	host_called++;
}

int main(void)
{
	int failed = 0;
	void *ctx = hpool_named_const(NULL, 0, "interpose");
	struct interface *ifaces = NULL;
	load_interface_list(ctx, NULL, &ifaces);
	for (int i = 0; i < iface_list_count(ifaces); i++) {
		if (strcmp(iface_list_n_ip(ifaces, i), "192.0.2.77") == 0) {
			fprintf(stderr, "the host's interface list reached the library\n");
			failed++;
		}
	}
	char *path = modules_path(ctx, "x");
	if (path == NULL || strncmp(path, "/host/", 6) == 0 || strcmp(shlib_ext(), "host") == 0) {
		fprintf(stderr, "the host's default paths reached the library: %s\n", path ? path : "(null)");
		failed++;
	}
	struct messaging_context *msg = server_messaging_context();
	if (msg != NULL && host_called != 0) {
		fprintf(stderr, "the host's messaging_init reached the library\n");
		failed++;
	}
	if (host_called != 0) {
		fprintf(stderr, "%d calls reached the host's functions\n", host_called);
		failed++;
	}
	server_messaging_context_free();
	server_event_context_free();
	hpool_free(ctx);
	printf("interposition: %d failed\n", failed);
	return failed != 0;
}
