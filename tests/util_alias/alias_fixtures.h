// How the generated alias rows make each kind of object and take a source
// from its own bytes. Every object holds the same seed (text and its NUL),
// so a source taken from it is bytes and a string at once; the same source
// copied out of a second object of the same seed is what a caller with a
// separate buffer would pass.
#pragma once

#include <cstring>
#include <string>
#include <type_traits>

#include <korvi/asn1.h>
#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/util_strlist.h>

// The objects of the areas above util, in the trees that build them (a
// tree of fewer areas has no rows over them).
#ifdef KORVI_ALIAS_platform
#include <korvi/cbuf.h>
#endif
#ifdef KORVI_ALIAS_ndr
#include <korvi/ndr.h>
#endif
#ifdef KORVI_ALIAS_dns
#include <korvi/dns_client.h>
#endif
#ifdef KORVI_ALIAS_param
#include <korvi/param.h>
#endif
#ifdef KORVI_ALIAS_security
#include <korvi/security.h>
#endif
#ifdef KORVI_ALIAS_vrx
#include <korvi/vrx.h>
#endif

namespace alias_fx {

// Long enough that a growth by its own size moves every kind of buffer off
// its first block.
inline const std::string &seed()
{
	static const std::string s = [] {
		std::string t;
		for (int i = 0; t.size() < 1200; i++)
			t += (char)('a' + i % 26);
		return t;
	}();
	return s;
}

inline std::string bytes_of(const void *p, size_t n)
{
	return p == nullptr ? std::string("(null)") : std::string((const char *)p, n);
}

// The place of the source in the object's n bytes of text: its start, a
// middle and its end (the last character before the NUL).
inline size_t offset_for(int where, size_t n)
{
	return where == 0 ? 0 : where == 1 ? n / 2 : n - 1;
}

// ---- objects: make() fills one with the seed, and a buffer that keeps
// room to spare up to its end, so that the call grows it; own() is where
// its text starts now (valid until it grows); state() is what a call left
// in it.

struct blob {
	DATA_BLOB b{};
	void make(HPOOL_CTX *mem)
	{
		b = data_blob_hpool(mem, seed().c_str(), seed().size() + 1);
		b.length = seed().size();
	}
	const char *own() { return (const char *)b.data; }
	DATA_BLOB *arg() { return &b; }
	std::string state() { return bytes_of(b.data, b.length); }
};

struct asn1 {
	struct asn1_data *a = nullptr;
	void make(HPOOL_CTX *mem)
	{
		a = asn1_init(mem);
		if (a != nullptr)
			asn1_write(a, seed().c_str(), (int)seed().size() + 1);
	}
	const char *own() { return a != nullptr ? (const char *)a->data : nullptr; }
	struct asn1_data *arg() { return a; }
	std::string state()
	{
		if (a == nullptr)
			return "(none)";
		return bytes_of(a->data, (size_t)a->ofs) + (asn1_has_error(a) ? " error" : "");
	}
};

#ifdef KORVI_ALIAS_ndr
struct ndr {
	struct ndr_push *n = nullptr;
	void make(HPOOL_CTX *mem)
	{
		n = ndr_push_init_ctx(mem);
		if (n != nullptr && ndr_push_bytes(n, (const uint8_t *)seed().c_str(), (uint32_t)seed().size() + 1) ==
		                            NDR_ERR_SUCCESS)
			// up to its last byte, so that the next push of any size grows it
			ndr_push_zero(n, n->alloc_size - 1 - n->offset);
	}
	const char *own() { return n != nullptr ? (const char *)n->data : nullptr; }
	struct ndr_push *arg() { return n; }
	std::string state() { return n == nullptr ? "(none)" : bytes_of(n->data, n->offset); }
};
#endif

#ifdef KORVI_ALIAS_platform
struct text_buffer {
	cbuf *c = nullptr;
	void make(HPOOL_CTX *mem)
	{
		c = cbuf_new(mem);
		if (c != nullptr)
			cbuf_puts(c, seed().c_str(), seed().size());
	}
	const char *own() { return c != nullptr ? cbuf_gets(c, 0) : nullptr; }
	cbuf *arg() { return c; }
	std::string state() { return c == nullptr ? "(none)" : bytes_of(cbuf_gets(c, 0), cbuf_getpos(c)); }
};
#endif

#ifdef KORVI_ALIAS_dns
struct dns {
	struct dns_buffer *d = nullptr;
	void make(HPOOL_CTX *mem)
	{
		d = dns_create_buffer(mem);
		if (d == nullptr)
			return;
		dns_marshall_buffer(d, (const uint8_t *)seed().c_str(), seed().size() + 1);
		// full to its end, so that the next byte grows it
		std::string zeros(d->size - d->offset, '\0');
		dns_marshall_buffer(d, (const uint8_t *)zeros.data(), zeros.size());
	}
	const char *own() { return d != nullptr ? (const char *)d->data : nullptr; }
	struct dns_buffer *arg() { return d; }
	std::string state()
	{
		return d == nullptr ? "(none)"
		                    : bytes_of(d->data, d->offset) + (ERROR_DNS_IS_OK(d->error) ? "" : " error");
	}
};
#endif

// A string held through a pointer to it, which the call may replace.
struct held_string {
	char *s = nullptr;
	void make(HPOOL_CTX *mem) { s = hpool_strdup(mem, seed().c_str()); }
	const char *own() { return s; }
	char **arg() { return &s; }
	std::string state() { return s != nullptr ? std::string(s) : "(null)"; }
};

#ifdef KORVI_ALIAS_vrx
// A message of three elements; the first value is the seed, and the
// values are its records.
struct vrx_message_obj {
	struct vrx_message *m = nullptr;
	void make(HPOOL_CTX *mem)
	{
		m = vrx_msg_new(mem);
		if (m == nullptr || vrx_msg_add_string(m, "first", seed().c_str()) != VRX_SUCCESS ||
		    vrx_msg_add_string(m, "second", "two") != VRX_SUCCESS ||
		    vrx_msg_add_string(m, "third", "three") != VRX_SUCCESS)
			m = nullptr;
	}
	const char *own() { return m != nullptr ? (const char *)m->elements[0].values[0].data : nullptr; }
	const struct vrx_val *own_record(int where, const struct vrx_val *)
	{
		return m != nullptr ? &m->elements[where].values[0] : nullptr;
	}
	struct vrx_message *arg() { return m; }
	std::string state()
	{
		if (m == nullptr)
			return "(none)";
		std::string s;
		for (uint32_t i = 0; i < m->num_elements; i++) {
			s += std::string(m->elements[i].name) + ":";
			for (uint32_t j = 0; j < m->elements[i].num_values; j++)
				s += bytes_of(m->elements[i].values[j].data, m->elements[i].values[j].length) + ",";
		}
		return s;
	}
};
#endif

#ifdef KORVI_ALIAS_security
// A descriptor whose access list holds three entries, its records (and
// their trustees).
struct security_descriptor_obj {
	struct security_descriptor *sd = nullptr;
	void make(HPOOL_CTX *mem)
	{
		sd = security_descriptor_initialise(mem);
		for (uint32_t i = 0; sd != nullptr && i < 3; i++) {
			struct security_ace ace = {};
			ace.type = SEC_ACE_TYPE_ACCESS_ALLOWED;
			ace.access_mask = 0x100 + i;
			std::string sid = "S-1-5-21-1-2-" + std::to_string(100 + i);
			if (!dom_sid_parse(sid.c_str(), &ace.trustee) ||
			    !NT_STATUS_IS_OK(security_descriptor_dacl_add(sd, &ace)) ||
			    !NT_STATUS_IS_OK(security_descriptor_sacl_add(sd, &ace)))
				sd = nullptr;
		}
	}
	const char *own() { return nullptr; }
	const struct security_ace *own_record(int where, const struct security_ace *)
	{
		return sd != nullptr ? &sd->dacl->aces[where] : nullptr;
	}
	const struct dom_sid *own_record(int where, const struct dom_sid *)
	{
		return sd != nullptr ? &sd->dacl->aces[where].trustee : nullptr;
	}
	struct security_descriptor *arg() { return sd; }
	static std::string list(const struct security_acl *acl)
	{
		std::string s;
		for (uint32_t i = 0; acl != nullptr && i < acl->num_aces; i++) {
			char *sid = dom_sid_string(nullptr, &acl->aces[i].trustee);
			s += std::to_string(acl->aces[i].access_mask) + "@" + (sid != nullptr ? sid : "?") + ",";
			hpool_free(sid);
		}
		return s;
	}
	std::string state() { return sd == nullptr ? "(none)" : "dacl " + list(sd->dacl) + " sacl " + list(sd->sacl); }
};
#endif

// An allocator string the call grows and hands back.
struct grown_string {
	char *s = nullptr;
	void make(HPOOL_CTX *mem) { s = hpool_strdup(mem, seed().c_str()); }
	const char *own() { return s; }
	char *arg() { return s; }
	void adopt(char *r) { s = r; }
	std::string state() { return s != nullptr ? std::string(s) : "(null)"; }
};

// An allocator block of bytes the call grows and hands back.
struct grown_block {
	uint8_t *b = nullptr;
	void make(HPOOL_CTX *mem) { b = (uint8_t *)hpool_memdup(mem, seed().c_str(), seed().size() + 1); }
	const char *own() { return (const char *)b; }
	uint8_t *arg() { return b; }
	void adopt(uint8_t *r) { b = r; }
	std::string state() { return b != nullptr ? bytes_of(b, hpool_get_size(b)) : "(null)"; }
};

// A string list; its strings are its own text (the first string is the
// seed).
template <typename List> struct string_list {
	List l = nullptr;
	void make(HPOOL_CTX *mem)
	{
		std::string init = seed() + " two three";
		l = (List)str_list_make(mem, init.c_str(), " ");
	}
	const char *own() { return l != nullptr ? l[0] : nullptr; }
	List arg() { return l; }
	List *ref() { return &l; }
	void adopt(List r) { l = r; }
	std::string state()
	{
		if (l == nullptr)
			return "(null)";
		std::string s;
		for (size_t i = 0; l[i] != nullptr; i++)
			s += std::string(l[i]) + "|";
		return s;
	}
};
using list = string_list<const char **>;
using mutable_list = string_list<char **>;

// ---- other parameters

#ifdef KORVI_ALIAS_param
// A configuration context of its own defaults, for the parameter handlers.
inline struct loadparm_context *lp_context(HPOOL_CTX *mem)
{
	return loadparm_init(mem);
}
#endif

// ---- the source: the object's own bytes, or a copy of them taken before
// the call into storage the call cannot move or free.

struct source {
	std::string copy;
	const char *p = nullptr;
	size_t n = 0;
	DATA_BLOB blob{};
	template <typename Obj> source(Obj &obj, int where, bool alias)
	{
		const char *own = obj.own();
		if (own == nullptr)
			return;
		size_t len = strlen(own);
		size_t at = len == 0 ? 0 : offset_for(where, len);
		n = len - at;
		if (alias) {
			p = own + at;
		} else {
			copy.assign(own + at, n);
			p = copy.c_str();
		}
		blob = data_blob_const(p, n);
	}
	const char *text() const { return p; }
	const uint8_t *bytes() const { return (const uint8_t *)p; }
	const DATA_BLOB *blob_ptr() const { return &blob; }
};

// A record the object holds (own_record), or a copy of it taken before the
// call; a zero record where the object holds none of that type.
template <typename T> struct record_source {
	T copy{};
	const T *p = &copy;
	template <typename Obj> record_source(Obj &obj, int where, bool alias)
	{
		if constexpr (requires { obj.own_record(where, (const T *)nullptr); }) {
			const T *own = obj.own_record(where, (const T *)nullptr);
			if (own == nullptr)
				return;
			copy = *own;
			if (alias)
				p = own;
		}
	}
	const T *get() const { return p; }
};

// ---- what a call returned, as text both runs can compare.

template <typename T> std::string repr(const T &v)
{
	if constexpr (std::is_same_v<T, char *> || std::is_same_v<T, const char *>)
		return v != nullptr ? " =" + std::string(v) : " =(null)";
	else if constexpr (std::is_same_v<T, DATA_BLOB>)
		return " =" + bytes_of(v.data, v.length);
	else if constexpr (std::is_pointer_v<T>)
		return v != nullptr ? " =ptr" : " =(null)";
	else if constexpr (std::is_enum_v<T>)
		return " =" + std::to_string((long long)v);
	else if constexpr (std::is_integral_v<T>)
		return " =" + std::to_string(v);
	else
		return "";
}

} // namespace alias_fx
