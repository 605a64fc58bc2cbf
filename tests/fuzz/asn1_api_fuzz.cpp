// The BER coder's exported calls as a program makes them: random sequences
// of writes, tags, reads and loads on one object, between which the fields
// a caller may set take random values (the position anywhere, negative and
// past the end included, the length lowered, the error flag set or
// cleared). The first byte picks an allocation to fail (the torture program
// fails each allocation of every seed in turn).
// Every call must end with a result: a memory error, a signed overflow, an
// assertion, or bytes of the buffer the coder never wrote stop the target.
#include <korvi/asn1.h>
#include <korvi/hpool.h>

#include "api_fuzz.h"
#include "hpool/hpool_internal.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct input : korvi::fuzz::api_input {
	int64_t position(size_t near)
	{
		switch (u8() & 7) {
		case 0:
			return u8();
		case 1:
			return (int64_t)near + (u8() & 15);
		case 2:
			return (int64_t)near - (u8() & 15);
		case 3:
			return -(int64_t)(u8() & 15) - 1;
		case 4:
			return INT64_MAX - (u8() & 15);
		case 5:
			return INT64_MIN + (u8() & 15);
		case 6:
			return (int64_t)u16();
		default:
			return (int64_t)u32() | (int64_t)u32() << 32;
		}
	}
};

const char *text(input &in, char *buf, size_t room)
{
	size_t n = in.u8() % room;
	for (size_t i = 0; i < n; i++) {
		char c = (char)in.u8();
		buf[i] = c == 0 ? '.' : c;
	}
	buf[n] = 0;
	return buf;
}

const char *oid(input &in)
{
	static const char *const oids[] = {"1.2.840.113554.1.2.2", "1.3.6.1.4.1.311.2.2.10", "2.5.4.3", "0.39.1",
	                                   "2.4294967215.1", "1.2", "1..2", ""};
	return oids[in.u8() % (sizeof(oids) / sizeof(oids[0]))];
}

// Every byte of the buffer up to its length was written by the coder: a
// gap it skipped reads as zero, so the whole blob is defined memory (the
// sanitizers would see no fault in reading bytes never written, so the
// target sums them, and the memory sanitizer, where it runs, sees the use).
void check_blob(struct asn1_data *d)
{
	DATA_BLOB b;
	if (!asn1_blob(d, &b)) {
		return;
	}
	unsigned sum = 0;
	for (size_t i = 0; i < b.length; i++) {
		sum += b.data[i];
	}
	if (sum == UINT_MAX) {
		abort();
	}
}

void run(input &in, HPOOL_CTX *mem)
{
	struct asn1_data *d = asn1_init(mem);
	if (d == nullptr) {
		return;
	}
	uint8_t load[256];
	uint8_t borrowed[64];
	char buf[48];
	for (int step = 0; step < 200 && in.left > 0; step++) {
		uint8_t op = in.u8();
		int i = 0;
		uint8_t u8 = 0;
		bool b = false;
		char *s = nullptr;
		DATA_BLOB blob = {};
		switch (op % 48) {
		// the public fields
		case 0:
			d->ofs = in.position(d->length);
			break;
		case 1: {
			size_t v = (size_t)in.position(d->length);
			if (v < d->length) {
				d->length = v;
			}
			break;
		}
		case 2:
			d->has_error = in.u8() & 1;
			break;
		// loads
		case 3: {
			size_t n = in.u8();
			for (size_t k = 0; k < n; k++) {
				load[k] = in.u8();
			}
			blob = {load, n};
			(void)asn1_load(d, blob);
			break;
		}
		case 4: {
			// a buffer of the object's or one the caller keeps
			size_t n = in.u8() % 64;
			auto *copy = in.u8() & 1 ? (uint8_t *)hpool_size(d, n == 0 ? 1 : n) : borrowed;
			if (copy != nullptr) {
				for (size_t k = 0; k < n; k++) {
					copy[k] = in.u8();
				}
				asn1_load_nocopy(d, copy, n);
			}
			break;
		}
		// writes
		case 5:
			(void)asn1_write_uint8(d, in.u8());
			break;
		case 6:
			(void)asn1_push_tag(d, in.u8());
			break;
		case 7:
			(void)asn1_pop_tag(d);
			break;
		case 8:
			(void)asn1_write_Integer(d, (int)in.u32());
			(void)asn1_write_implicit_Integer(d, (int)in.u32());
			break;
		case 9:
			(void)asn1_write_enumerated(d, in.u8());
			(void)asn1_write_BOOLEAN(d, in.u8() & 1);
			(void)asn1_write_BOOLEAN_context(d, in.u8() & 1, in.u8() & 7);
			break;
		case 10: {
			size_t n = in.u8() % 200;
			// sometimes the object's own bytes, which a write may move
			const void *p = d->data != nullptr && d->length > 0 && (in.u8() & 1) ? d->data : load;
			if (p == d->data && n > d->length) {
				n = d->length;
			}
			(void)asn1_write_OctetString(d, p, n);
			break;
		}
		case 11: {
			size_t n = in.u8() % 200;
			(void)asn1_write_BitString(d, load, n, in.u8() & 7);
			break;
		}
		case 12:
			(void)asn1_write_OID(d, oid(in));
			break;
		case 13:
			(void)asn1_write_GeneralString(d, text(in, buf, 41));
			(void)asn1_write_LDAPString(d, text(in, buf, 41));
			break;
		case 14: {
			blob = {load, (size_t)(in.u8() % 100)};
			(void)asn1_write_DATA_BLOB_LDAPString(d, &blob);
			(void)asn1_write_ContextSimple(d, in.u8() & 7, &blob);
			break;
		}
		case 15: {
			size_t n = in.u8() % 100;
			(void)asn1_write(d, load, in.u8() & 0x80 ? -(int)n : (int)n);
			break;
		}
		// reads
		case 16:
			(void)asn1_start_tag(d, in.u8());
			break;
		case 17:
			(void)asn1_end_tag(d);
			break;
		case 18:
			(void)asn1_tag_remaining(d);
			(void)asn1_peek_tag(d, in.u8());
			break;
		case 19:
			(void)asn1_read_uint8(d, &u8);
			(void)asn1_peek_uint8(d, &u8);
			break;
		case 20: {
			int n = (int)(in.u8() % sizeof(load));
			(void)asn1_peek(d, load, in.u8() & 0x80 ? -n : n);
			(void)asn1_read(d, load, n);
			break;
		}
		case 21:
			(void)asn1_read_Integer(d, &i);
			(void)asn1_read_implicit_Integer(d, &i);
			break;
		case 22:
			(void)asn1_read_enumerated(d, &i);
			(void)asn1_check_enumerated(d, in.u8());
			break;
		case 23:
			(void)asn1_read_BOOLEAN(d, &b);
			(void)asn1_read_BOOLEAN_context(d, &b, in.u8() & 7);
			(void)asn1_check_BOOLEAN(d, in.u8() & 1);
			break;
		case 24:
			if (asn1_read_BitString(d, mem, &blob, &u8)) {
				data_blob_free(&blob);
			}
			break;
		case 25:
			if (asn1_read_OctetString(d, mem, &blob)) {
				data_blob_free(&blob);
			}
			break;
		case 26:
			if (asn1_read_ContextSimple(d, in.u8() & 7, &blob)) {
				data_blob_free(&blob);
			}
			break;
		case 27:
			if (asn1_read_LDAPString(d, mem, &s)) {
				hpool_free(s);
			}
			s = nullptr;
			if (asn1_read_GeneralString(d, mem, &s)) {
				hpool_free(s);
			}
			break;
		case 28:
			if (asn1_read_OID(d, mem, &s)) {
				hpool_free(s);
			}
			(void)asn1_check_OID(d, oid(in));
			break;
		// the state and the result
		case 29:
			(void)asn1_has_error(d);
			(void)asn1_has_nesting(d);
			(void)asn1_current_ofs(d);
			break;
		case 30:
			check_blob(d);
			break;
		case 31:
			if (asn1_extract_blob(d, mem, &blob)) {
				data_blob_free(&blob);
			}
			break;
		case 32: {
			size_t size = 0;
			DATA_BLOB whole = {d->data, d->length};
			(void)asn1_peek_full_tag(whole, in.u8(), &size);
			break;
		}
		case 33:
			asn1_set_error(d);
			break;
		case 34:
			asn1_free(d);
			d = asn1_init(mem);
			if (d == nullptr) {
				return;
			}
			break;
		default:
			(void)asn1_write_uint8(d, in.u8());
			break;
		}
	}
	check_blob(d);
	asn1_free(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::api_fuzz_entry<input>(data, size, [](input &in, HPOOL_CTX *mem) {
		run(in, mem);
	});
}
