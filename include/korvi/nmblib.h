/* The kx3 NetBIOS packet records: name-service packets (UDP 137) and
 * datagrams (UDP 138) decoded from and encoded to bytes by hand, their
 * names, and sending, receiving, logging and sorting over them. Packets
 * come from the system allocator and are released with free_packet.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NMBLIB_H
#define KORVI_NMBLIB_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

#define MAX_DGRAM_SIZE      576
#define MAX_NETBIOSNAME_LEN 16

struct nmb_name {
	char name[MAX_NETBIOSNAME_LEN];
	char scope[64];
	unsigned int name_type;
};

struct nmb_res_rec {
	struct nmb_name rr_name;
	int rr_type;
	int rr_class;
	int ttl;
	int rdlength;
	char rdata[MAX_DGRAM_SIZE];
};

struct nmb_packet {
	struct {
		int name_trn_id;
		int opcode;
		bool response;
		struct {
			bool bcast;
			bool recursion_available;
			bool recursion_desired;
			bool trunc;
			bool authoritative;
		} nm_flags;
		int rcode;
		int qdcount;
		int ancount;
		int nscount;
		int arcount;
	} header;
	struct {
		struct nmb_name question_name;
		int question_type;
		int question_class;
	} question;
	struct nmb_res_rec *answers;
	struct nmb_res_rec *nsrecs;
	struct nmb_res_rec *additional;
};

struct dgram_packet {
	struct {
		int msg_type;
		struct {
			int node_type;
			bool first;
			bool more;
		} flags;
		int dgm_id;
		struct in_addr source_ip;
		int source_port;
		int dgm_length;
		int packet_offset;
	} header;
	struct nmb_name source_name;
	struct nmb_name dest_name;
	int datasize;
	char data[MAX_DGRAM_SIZE];
};

enum packet_kind {
	PACKET_KIND_NMB = 0,
	PACKET_KIND_DGRAM = 1
};

struct packet_struct {
	struct packet_struct *next;
	struct packet_struct *prev;
	bool locked;
	struct in_addr ip;
	int port;
	int in_fd;
	int out_fd;
	time_t timestamp;
	enum packet_kind kind;
	union {
		struct nmb_packet nmb;
		struct dgram_packet dgram;
	} packet;
};

/* Fills n (name upper-cased; 16 characters or more give an empty name)
 * with the configured scope; cannot fail. */
KORVI_EXPORT void make_nmb_name(struct nmb_name *n, const char *name, int type) KORVI_NOEXCEPT;
/* Types equal and names and scopes equal ignoring case. */
KORVI_EXPORT bool nmb_name_equal(const struct nmb_name *n1, const struct nmb_name *n2) KORVI_NOEXCEPT;
/* "NAME<xx>" or "NAME<xx>.scope" on the current stack frame; ends the
 * process without memory. */
KORVI_EXPORT char *nmb_namestr(const struct nmb_name *n) KORVI_NOEXCEPT;
/* The 16 raw bytes: name (at most 15) padded with pad, then the type. */
KORVI_EXPORT void put_name(char *dest, const char *name, int pad, unsigned int name_type) KORVI_NOEXCEPT;
/* The encoded name with the configured scope, new under mem_ctx; NULL
 * without memory. */
KORVI_EXPORT char *name_mangle(HPOOL_CTX *mem_ctx, const char *In, char name_type) KORVI_NOEXCEPT;
/* Length of the encoded name at buf, or -1; never reads past len. */
KORVI_EXPORT int name_len(const unsigned char *buf, size_t buf_len) KORVI_NOEXCEPT;
/* Decodes the name at ofs into name (256 bytes); the type, 0 or -1. */
KORVI_EXPORT int name_extract(const unsigned char *buf, size_t buf_len, unsigned int ofs, char *name) KORVI_NOEXCEPT;
/* A new packet (free_packet) decoded from buf, or NULL; never reads past
 * length. */
KORVI_EXPORT struct packet_struct *parse_packet(char *buf, int length, enum packet_kind kind, struct in_addr ip,
                                                int port) KORVI_NOEXCEPT;
/* Bytes written (or needed, with a NULL buffer and length 0); 0 when the
 * buffer is too small. Never writes past len. */
KORVI_EXPORT int build_packet(char *buf, size_t buflen, struct packet_struct *p) KORVI_NOEXCEPT;
/* A deep copy (free_packet), or NULL. */
KORVI_EXPORT struct packet_struct *copy_packet(struct packet_struct *packet) KORVI_NOEXCEPT;
/* Releases an unlocked packet; a locked one is left alone. */
KORVI_EXPORT void free_packet(struct packet_struct *packet) KORVI_NOEXCEPT;
KORVI_EXPORT int packet_trn_id(struct packet_struct *p) KORVI_NOEXCEPT;

/* One datagram from fd as a new packet (free_packet), or NULL. */
KORVI_EXPORT struct packet_struct *read_packet(int fd, enum packet_kind kind) KORVI_NOEXCEPT;
/* Encodes and sends p to its ip and port through its out_fd; false when
 * it does not fit or every attempt failed. */
KORVI_EXPORT bool send_packet(struct packet_struct *p) KORVI_NOEXCEPT;
KORVI_EXPORT void debug_nmb_packet(struct packet_struct *p) KORVI_NOEXCEPT;
/* True when the datagram's SMB transaction names mailslot_name. */
KORVI_EXPORT bool match_mailslot_name(struct packet_struct *p, const char *mailslot_name) KORVI_NOEXCEPT;
KORVI_EXPORT int matching_len_bits(const unsigned char *p1, const unsigned char *p2, size_t len) KORVI_NOEXCEPT;
/* Sorts n 6-byte reply entries by closeness to ip; not reentrant. */
KORVI_EXPORT void sort_query_replies(char *data, int n, struct in_addr ip) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
