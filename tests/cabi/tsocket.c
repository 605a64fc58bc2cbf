/* The socket interface from C: addresses, a stream pair, a socket object
 * and the framing helpers. */
#include <string.h>

#include <korvi/composite.h>
#include <korvi/hpool.h>
#include <korvi/socket.h>
#include <korvi/tls.h>
#include <korvi/tsocket.h>

int cabi_tsocket(void)
{
	/* Parent of the address, the streams and the packet context, so the single hpool_free at done
	   releases them on every path. */
	void *mem = hpool_named_const(NULL, 0, "cabi tsocket");
	struct tsocket_address *addr = NULL;
	struct tstream_context *s1 = NULL, *s2 = NULL;
	struct socket_context *sock = NULL;
	struct packet_context *pc;
	uint8_t hdr[4] = {0, 0, 0, 1};
	size_t size = 0;
	int ret = 0;
	char *text;

	if (tsocket_address_inet_from_strings(mem, "ipv4", "192.0.2.7", 445, &addr) != 0) {
		ret = 1;
		goto done;
	}
	text = tsocket_address_string(addr, mem);
	if (text == NULL || strcmp(text, "ipv4:192.0.2.7:445") != 0) {
		ret = 2;
		goto done;
	}
	if (tstream_unix_socketpair(mem, &s1, mem, &s2) != 0 || tstream_pending_bytes(s1) != 0) {
		ret = 3;
		goto done;
	}
	if (!NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &sock, 0)) ||
	    strcmp(sock->backend_name, "ipv4") != 0 || tls_enabled(sock)) {
		ret = 4;
		goto done;
	}
	/* socket_create was not given mem, so the socket is freed on its own here. */
	hpool_free(sock);
	pc = packet_init(mem);
	/* The header is a big-endian length of 1. Adding its own 4 bytes gives a full size of 5, and
	   as only 4 bytes are present the answer is that more are needed, with the size already filled
	   in. */
	if (pc == NULL ||
	    !NT_STATUS_EQUAL(packet_full_request_u32(NULL, data_blob_const(hdr, 4), &size), STATUS_MORE_ENTRIES) ||
	    size != 5) {
		ret = 5;
		goto done;
	}
	if (strcmp(tls_verify_peer_string(TLS_VERIFY_PEER_CA_ONLY), "ca_only") != 0)
		ret = 6;
done:
	hpool_free(mem);
	return ret;
}
