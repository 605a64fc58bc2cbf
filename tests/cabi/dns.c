/* C99 use of the DNS client header: a query built, written and read back,
 * and the error names. */
#include <korvi/dns_client.h>

#include <string.h>

int cabi_dns(void)
{
	HPOOL_CTX *mem = hpool_init("cabi_dns");
	struct dns_request *q = NULL, *back = NULL;
	struct dns_buffer *buf = NULL;
	int failed = 0;

	if (mem == NULL)
		return 1;
	if (dns_create_query(mem, "www.korvi.test", QTYPE_A, DNS_CLASS_IN, &q) != ERROR_DNS_SUCCESS ||
	    dns_marshall_request(mem, q, &buf) != ERROR_DNS_SUCCESS || buf->offset != 32)
		failed = 1;
	if (!failed) {
		buf->offset = 0;
		if (dns_unmarshall_request(mem, buf, &back) != ERROR_DNS_SUCCESS || back->id != q->id ||
		    back->num_questions != 1)
			failed = 1;
	}
	if (strcmp(dns_errstr(ERROR_DNS_INVALID_NAME), "ERROR_DNS_INVALID_NAME") != 0 || dns_errstr(99) != NULL)
		failed = 1;
	hpool_free(mem);
	return failed;
}
