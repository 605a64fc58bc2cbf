// Host lookups without blocking the loop: a child process asks the system
// resolver (or DNS directly) and writes "addr@port/name" entries, joined by
// commas and ended by a zero byte, to a socket pair; the parent reads them
// to the end when the pipe becomes readable. A lookup freed early ends and
// reaps its child.
#include "os/narrow.h"
#include <korvi/resolve.h>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/platform_os2.h>
#include <korvi/socket.h>
#include <korvi/status.h>
#include <korvi/util_net.h>
#include <korvi/util_strlist.h>

#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nbt/dns_hook.h"

namespace korvi::nbt {
constinit hook<char *(HPOOL_CTX *mem_ctx, const char *name, uint16_t port, bool srv)> direct_dns_lookup;
}

namespace {

struct dns_ex_state {
	bool do_fallback;
	uint32_t flags;
	uint16_t port;
	struct nbt_name name;
	struct socket_address **addrs;
	char **names;
	pid_t child;
	int child_fd;
	struct kloop_fd *fde;
	struct kloop_context *event_ctx;
	char *text;
	size_t text_len;
};

// Names that would break the entry syntax are never sent.
bool usable_label(const char *s)
{
	return strpbrk(s, ",@/") == nullptr;
}

void write_all(int fd, const char *p)
{
	size_t left = strlen(p) + 1; // the zero byte too
	while (left > 0) {
		ssize_t n = write(fd, p, left);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			return;
		}
		p += n;
		left -= (size_t)n;
	}
}

// The direct DNS lookup: the DNS client's, through its hook; without one
// there are no entries.
void child_dns(int fd, const char *name, uint16_t port, bool srv)
{
	auto *lookup = korvi::nbt::direct_dns_lookup.get();
	HPOOL_CTX *ctx = hpool_new(nullptr);
	if (lookup == nullptr || ctx == nullptr) {
		hpool_free(ctx);
		close(fd);
		return;
	}
	size_t len = strlen(name);
	bool dot = strchr(name, '.') != nullptr && name[len - 1] != '.';
	char *qname = hpool_asprintf(ctx, "%s%s", name, dot ? "." : "");
	char *entries = qname != nullptr ? lookup(ctx, qname, port, srv) : nullptr;
	if (entries != nullptr && *entries != '\0') {
		DEBUG(11, ("Addrs = %s\n", entries));
		write_all(fd, entries);
	}
	hpool_free(ctx);
	close(fd);
}

void child_getaddrinfo(int fd, const struct dns_ex_state *state)
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
	struct addrinfo *res = nullptr;
	int ret = getaddrinfo(state->name.name, "0", &hints, &res);
	if (ret == EAI_NONAME || ret == EAI_FAIL
#ifdef EAI_NODATA
	    || ret == EAI_NODATA
#endif
	) {
		if (state->do_fallback) {
			child_dns(fd, state->name.name, state->port, (state->flags & RESOLVE_DNS_SRV) != 0);
			return;
		}
	}
	if (ret != 0) {
		DEBUG(3, ("getaddrinfo failed for '%s': %s\n", state->name.name, gai_strerror(ret)));
		close(fd);
		return;
	}
	HPOOL_CTX *ctx = hpool_new(nullptr);
	char *text = ctx != nullptr ? hpool_strdup(ctx, "") : nullptr;
	if (text != nullptr && usable_label(state->name.name)) {
		for (struct addrinfo *r = res; r != nullptr && text != nullptr; r = r->ai_next) {
			char addr[46];
			if (print_sockaddr_len(addr, sizeof(addr), r->ai_addr, r->ai_addrlen) == nullptr ||
			    addr[0] == '\0') {
				continue;
			}
			text = hpool_asprintf_append_buffer(text, "%s%s@%u/%s", *text != '\0' ? "," : "", addr,
			                                    (unsigned)state->port, state->name.name);
		}
	}
	freeaddrinfo(res);
	if (text != nullptr && *text != '\0') {
		write_all(fd, text);
	}
	hpool_free(ctx);
	close(fd);
}

void reap(pid_t child, bool terminate)
{
	if (child <= 0) {
		return;
	}
	if (terminate) {
		kill(child, SIGTERM);
	}
	int status;
	if (waitpid(child, &status, WNOHANG) == child) {
		return;
	}
	kill(child, SIGKILL);
	while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
	}
}

int dns_ex_destructor(struct dns_ex_state *state)
{
	reap(state->child, true);
	return 0;
}

// Turns the child's text into the two result lists.
NTSTATUS parse_entries(struct composite_context *c, struct dns_ex_state *state)
{
	char **list = str_list_make(state, state->text, ",");
	if (list == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	size_t n = str_list_length((const char *const *)list);
	KORVI_BOUND(n < SIZE_MAX / sizeof(char *));
	state->addrs = hpool_zero_array(state, struct socket_address *, n + 1);
	state->names = hpool_zero_array(state, char *, n + 1);
	if (state->addrs == nullptr || state->names == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	for (size_t i = 0; i < n; i++) {
		char *at = strrchr(list[i], '@');
		if (at == nullptr) {
			return NT_STATUS_OBJECT_NAME_NOT_FOUND;
		}
		*at = '\0';
		char *slash = strrchr(at + 1, '/');
		if (slash == nullptr) {
			return NT_STATUS_OBJECT_NAME_NOT_FOUND;
		}
		*slash = '\0';
		char *end = nullptr;
		errno = 0;
		unsigned long port = strtoul(at + 1, &end, 10);
		if (strcmp(list[i], "0.0.0.0") == 0 || end == at + 1 || *end != '\0' || errno != 0 || port > 65535) {
			return NT_STATUS_OBJECT_NAME_NOT_FOUND;
		}
		state->addrs[i] = socket_address_from_strings(state->addrs, "ip", list[i], (int)port);
		state->names[i] = hpool_strdup(state->names, slash + 1);
		if (state->addrs[i] == nullptr || state->names[i] == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
	}
	(void)c;
	hpool_free(list);
	return NT_STATUS_OK;
}

void pipe_handler(struct kloop_context *, struct kloop_fd *, uint16_t, void *private_data)
{
	auto *c = static_cast<struct composite_context *>(private_data);
	auto *state = static_cast<dns_ex_state *>(c->private_data);
	for (;;) {
		char buf[4096];
		ssize_t n = read(state->child_fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			return; // more to come
		}
		if (n <= 0) {
			break; // the end, or a failed read: take what came
		}
		KORVI_BOUND(n <= (ssize_t)sizeof(buf));
		if (state->text_len > SIZE_MAX - sizeof(buf) - 1) {
			break; // no more room to grow: take what came
		}
		char *grown = (char *)hpool_realloc_array(state, state->text, char, state->text_len + (size_t)n + 1);
		if (grown == nullptr) {
			_hpool_set_destructor(state, nullptr);
			reap(state->child, true);
			state->child = 0;
			hpool_free(state->fde);
			state->fde = nullptr;
			composite_error(c, NT_STATUS_NO_MEMORY);
			return;
		}
		state->text = grown;
		memcpy(state->text + state->text_len, buf, (size_t)n);
		state->text_len += (size_t)n;
		state->text[state->text_len] = '\0';
	}
	_hpool_set_destructor(state, nullptr);
	reap(state->child, false);
	state->child = 0;
	hpool_free(state->fde);
	state->fde = nullptr;
	if (state->text_len == 0 || state->text[0] == '\0') {
		DEBUG(3, ("dns child failed to find name '%s' of type %s\n", state->name.name,
		          (state->flags & RESOLVE_DNS_SRV) ? "SRV" : "A"));
		composite_error(c, NT_STATUS_OBJECT_NAME_NOT_FOUND);
		return;
	}
	NTSTATUS status = parse_entries(c, state);
	if (!NT_STATUS_IS_OK(status)) {
		composite_error(c, status);
		return;
	}
	composite_done(c);
}

} // namespace

struct composite_context *resolve_name_dns_ex_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx, void *,
                                                   uint32_t flags, uint16_t port, struct nbt_name *name,
                                                   bool do_fallback) noexcept
{
	struct composite_context *c = composite_create(mem_ctx, event_ctx);
	if (c == nullptr) {
		return nullptr;
	}
	if (flags & RESOLVE_NBT_ONLY) {
		composite_error(c, NT_STATUS_OBJECT_NAME_NOT_FOUND);
		return c;
	}
	auto *state = hpool_zero(c, struct dns_ex_state);
	if (composite_nomem(state, c)) {
		return c;
	}
	c->private_data = state;
	c->status = nbt_name_dup(state, name, &state->name);
	if (!composite_is_ok(c)) {
		return c;
	}
	int fd[2];
	if (os2_pipe(fd) != 0) {
		composite_error(c, map_nt_error_from_unix_common(errno));
		return c;
	}
	state->do_fallback = do_fallback;
	state->flags = flags;
	state->port = port;
	state->child_fd = fd[0];
	state->event_ctx = event_ctx;
	state->fde = kloop_add_fd(event_ctx, c, fd[0], KLOOP_FD_READ, pipe_handler, c);
	if (state->fde == nullptr) {
		close(fd[0]);
		close(fd[1]);
		composite_error(c, NT_STATUS_NO_MEMORY);
		return c;
	}
	kloop_fd_set_auto_close(state->fde);
	ev_set_blocking(fd[0], false);
	state->child = fork();
	if (state->child == (pid_t)-1) {
		int err = errno;
		close(fd[1]);
		state->child = 0;
		composite_error(c, map_nt_error_from_unix_common(err));
		return c;
	}
	if (state->child == 0) {
		close(fd[0]);
		if (flags & RESOLVE_DNS_ONLY) {
			child_dns(fd[1], state->name.name, port, (flags & RESOLVE_DNS_SRV) != 0);
		} else {
			child_getaddrinfo(fd[1], state);
		}
		_exit(0);
	}
	close(fd[1]);
	hpool_set_destructor(state, dns_ex_destructor);
	return c;
}

NTSTATUS resolve_name_dns_ex_recv(struct composite_context *c, HPOOL_CTX *mem_ctx, struct socket_address ***addrs,
                                  char ***names) noexcept
{
	NTSTATUS status = composite_wait(c);
	if (NT_STATUS_IS_OK(status)) {
		auto *state = static_cast<dns_ex_state *>(c->private_data);
		*addrs = hpool_steal(mem_ctx, state->addrs);
		if (names != nullptr) {
			*names = hpool_steal(mem_ctx, state->names);
		}
	}
	hpool_free(c);
	return status;
}
