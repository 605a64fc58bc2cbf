/* A long link between two network namespaces of a test: two TUN devices,
 * each made inside its own namespace, and every IP packet that one of them
 * hands over is held for DELAY_US microseconds before it goes out of the
 * other (the kernel here has no netem). A packet queue fuller than
 * QUEUE_BYTES in one direction drops what arrives, like a router's buffer.
 *
 * usage: korvi_delay_relay NETNS_A DEV_A NETNS_B DEV_B DELAY_US [QUEUE_BYTES]
 *
 * NETNS_* are paths of namespace files (/run/netns/NAME). Prints "READY"
 * once both devices exist, then relays until its standard input reaches
 * end of file (its parent died or closed the pipe) or a SIGTERM arrives;
 * the devices go with it. A line "delay N" on standard input holds the
 * packets that arrive from then on N microseconds instead, and is answered
 * with "OK" on standard output. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

enum {
	max_packet = 65536
};

struct held {
	uint64_t due;
	uint32_t len;
	unsigned char *data;
};

/* One direction: a ring of held packets in arrival order, so the first is
 * always the next one due. */
struct lane {
	int in, out;
	struct held *ring;
	size_t cap, head, count;
	size_t bytes, limit;
	uint64_t dropped;
};

static volatile sig_atomic_t stopping;

static void on_term(int sig)
{
	(void)sig;
	stopping = 1;
}

static uint64_t now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static int open_tun(const char *netns, const char *dev)
{
	int ns = open(netns, O_RDONLY | O_CLOEXEC);
	if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
		fprintf(stderr, "delay_relay: cannot enter %s: %s\n", netns, strerror(errno));
		return -1;
	}
	close(ns);
	int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		fprintf(stderr, "delay_relay: /dev/net/tun: %s\n", strerror(errno));
		return -1;
	}
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", dev);
	if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
		fprintf(stderr, "delay_relay: TUNSETIFF %s: %s\n", dev, strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

static int lane_init(struct lane *l, int in, int out, size_t limit)
{
	memset(l, 0, sizeof(*l));
	l->in = in;
	l->out = out;
	l->limit = limit;
	/* room for the queue's bytes in minimum-size packets would be far too
	 * many slots; 64-byte packets at the limit bound it instead */
	l->cap = limit / 64 + 16;
	l->ring = calloc(l->cap, sizeof(*l->ring));
	return l->ring != NULL ? 0 : -1;
}

/* Takes every packet the device has now. */
static void lane_take(struct lane *l, uint64_t delay)
{
	static unsigned char buf[max_packet];
	for (;;) {
		ssize_t n = read(l->in, buf, sizeof(buf));
		if (n <= 0)
			return;
		if (l->count == l->cap || l->bytes + (size_t)n > l->limit) {
			l->dropped++;
			continue;
		}
		unsigned char *copy = malloc((size_t)n);
		if (copy == NULL) {
			l->dropped++;
			continue;
		}
		memcpy(copy, buf, (size_t)n);
		struct held *h = &l->ring[(l->head + l->count) % l->cap];
		h->due = now_us() + delay;
		h->len = (uint32_t)n;
		h->data = copy;
		l->count++;
		l->bytes += (size_t)n;
	}
}

/* Sends what is due; returns microseconds until the next packet is due
 * (UINT64_MAX when none is held). */
static uint64_t lane_send(struct lane *l)
{
	uint64_t t = now_us();
	while (l->count > 0) {
		struct held *h = &l->ring[l->head];
		if (h->due > t)
			return h->due - t;
		/* A device that takes no more (its queue is full) drops the
		 * packet, as a wire would; TCP sends it again. */
		if (write(l->out, h->data, h->len) < 0 && errno != EAGAIN && errno != EIO)
			l->dropped++;
		free(h->data);
		l->bytes -= h->len;
		l->head = (l->head + 1) % l->cap;
		l->count--;
	}
	return UINT64_MAX;
}

/* Reads what standard input holds; false at its end. */
static int read_command(uint64_t *delay)
{
	static char line[128];
	static size_t used;
	ssize_t n = read(0, line + used, sizeof(line) - 1 - used);
	if (n <= 0)
		return 0;
	used += (size_t)n;
	char *nl;
	while ((nl = memchr(line, '\n', used)) != NULL) {
		*nl = '\0';
		unsigned long long v;
		if (sscanf(line, "delay %llu", &v) == 1) {
			*delay = v;
			printf("OK\n");
			fflush(stdout);
		}
		used -= (size_t)(nl + 1 - line);
		memmove(line, nl + 1, used);
	}
	if (used == sizeof(line) - 1)
		used = 0;
	return 1;
}

int main(int argc, char **argv)
{
	if (argc < 6) {
		fprintf(stderr, "usage: %s NETNS_A DEV_A NETNS_B DEV_B DELAY_US [QUEUE_BYTES]\n", argv[0]);
		return 2;
	}
	uint64_t delay = strtoull(argv[5], NULL, 10);
	size_t limit = argc > 6 ? (size_t)strtoull(argv[6], NULL, 10) : (size_t)64 << 20;
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_term;
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);
	signal(SIGPIPE, SIG_IGN);
	int a = open_tun(argv[1], argv[2]);
	if (a < 0)
		return 1;
	int b = open_tun(argv[3], argv[4]);
	if (b < 0)
		return 1;
	struct lane lanes[2];
	if (lane_init(&lanes[0], a, b, limit) != 0 || lane_init(&lanes[1], b, a, limit) != 0)
		return 1;
	printf("READY\n");
	fflush(stdout);
	while (!stopping) {
		uint64_t wait = UINT64_MAX;
		for (int i = 0; i < 2; i++) {
			uint64_t w = lane_send(&lanes[i]);
			if (w < wait)
				wait = w;
		}
		struct pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {0, POLLIN, 0}};
		struct timespec ts, *tp = NULL;
		if (wait != UINT64_MAX) {
			ts.tv_sec = (time_t)(wait / 1000000u);
			ts.tv_nsec = (long)(wait % 1000000u) * 1000;
			tp = &ts;
		}
		if (ppoll(p, 3, tp, NULL) < 0 && errno != EINTR)
			break;
		if (p[2].revents != 0 && !read_command(&delay))
			break;
		if (p[0].revents & POLLIN)
			lane_take(&lanes[0], delay);
		if (p[1].revents & POLLIN)
			lane_take(&lanes[1], delay);
	}
	fprintf(stderr, "delay_relay: dropped %llu and %llu packets\n", (unsigned long long)lanes[0].dropped,
	        (unsigned long long)lanes[1].dropped);
	return 0;
}
