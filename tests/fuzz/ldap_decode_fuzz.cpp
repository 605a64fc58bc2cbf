// Decodes arbitrary bytes as a stream of LDAP messages with the control
// table, as the client reads a TCP stream and CLDAP reads a datagram. A
// message that decodes and encodes again must read back to the same
// record: encoding what that gives must reproduce the same bytes.
#include <korvi/hpool.h>
#include <korvi/ldap_message.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	void *ctx = hpool_new(nullptr);
	if (ctx == nullptr)
		return 0;
	const ldap_control_handler *table = korvi_ldap_control_handlers();
	size_t packet = 0;
	ldap_full_packet(nullptr, data_blob_const(data, size), &packet);

	asn1_data *d = asn1_init(ctx);
	if (d == nullptr) {
		hpool_free(ctx);
		return 0;
	}
	asn1_load_nocopy(d, const_cast<uint8_t *>(data), size);
	for (int i = 0; i < 8 && d->ofs < static_cast<int64_t>(size); i++) {
		ldap_message *m = new_ldap_message(ctx);
		if (m == nullptr)
			break;
		NTSTATUS st = ldap_decode(d, table, m);
		if (!NT_STATUS_IS_OK(st))
			break;
		DATA_BLOB first;
		if (ldap_encode(m, table, &first, ctx)) {
			asn1_data *again = asn1_init(ctx);
			ldap_message *m2 = new_ldap_message(ctx);
			if (again == nullptr || m2 == nullptr)
				break;
			asn1_load_nocopy(again, first.data, first.length);
			if (!NT_STATUS_IS_OK(ldap_decode(again, table, m2)))
				abort();
			DATA_BLOB second;
			if (!ldap_encode(m2, table, &second, ctx) || second.length != first.length ||
			    memcmp(first.data, second.data, first.length) != 0)
				abort();
		}
		hpool_free(m);
	}
	hpool_free(ctx);
	return 0;
}
