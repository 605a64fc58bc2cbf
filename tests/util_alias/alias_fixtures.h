// How the generated alias rows make each kind of object and take a source
// from its own bytes. Every object holds the same seed (text and its NUL),
// or the content its row names, so a source taken from it is bytes and a
// string at once; the same source copied out of a second object of the
// same seed is what a caller with a separate buffer would pass.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include <korvi/asn1.h>
#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/util_strlist.h>

#include "hpool/hpool_internal.h"
#include "hpool/watch.h"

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
#include <korvi/vrx_module.h>
#endif
#ifdef KORVI_ALIAS_db
#include <korvi/hpool_dict.h>
#endif
#ifdef KORVI_ALIAS_registry
#include <iconv.h>

#include <korvi/registry.h>
#endif
#ifdef KORVI_ALIAS_libsmb
#include <korvi/auth_generic.h>
#include <korvi/credentials.h>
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

// The text an object starts with: its row's content, or the seed.
inline std::string text_or_seed(const char *content)
{
	return content != nullptr ? std::string(content) : seed();
}

// The forms of a source: the object's own text at its start, a middle and
// its end (the last character before the NUL); an element of the object
// (the last entry of a list); a chunk allocated under the object.
enum { at_start, at_middle, at_end, an_element, a_chunk_under, source_forms };
inline const char *const form_names[source_forms] = {"start", "middle", "end", "element", "chunk under it"};

inline size_t offset_for(int where, size_t n)
{
	return where == at_start ? 0 : where == at_middle ? n / 2 : n - 1;
}

// A record source is one of the object's first three records, or the
// record of another of its lists (an element form).
inline bool record_form(int where)
{
	return where <= an_element;
}

// A chunk source (text the call takes over) is a chunk of its own: the
// object's text from its start, an element, or a chunk under the object.
inline bool chunk_form(int where)
{
	return where == at_start || where == an_element || where == a_chunk_under;
}

// While the aliased call runs, the allocator watches the object's memory:
// watch_end() is 1 when the call resized or released some of it, moved
// the object's text to a new block (its text starts elsewhere now), or,
// with the memory still where it was, wrote over the source's bytes.
inline void watch_begin(const void *root, bool alias)
{
	if (alias)
		korvi::hpool::test_watch_begin(root);
}
// The object's text starts elsewhere after the call (a call that failed
// and left none moved nothing).
inline bool moved(const char *was, const char *now)
{
	return now != nullptr && now != was;
}
inline int watch_end(bool moved, const std::function<bool()> &overwritten)
{
	if (korvi::hpool::test_watch_end() || moved)
		return 1;
	return overwritten() ? 1 : 0;
}

// ---- objects: make() fills one with the seed (or the row's content), and
// a buffer that keeps room to spare up to its end, so that the call grows
// it; own() is where its text starts now (valid until it grows); root() the
// chunk its memory hangs from; state() is what a call left in it.

struct blob {
	DATA_BLOB b{};
	void make(HPOOL_CTX *mem, const char *content)
	{
		std::string t = text_or_seed(content);
		b = data_blob_hpool(mem, t.c_str(), t.size() + 1);
		b.length = t.size();
	}
	const char *own() { return (const char *)b.data; }
	const void *root() { return b.data; }
	DATA_BLOB *arg() { return &b; }
	std::string state() { return bytes_of(b.data, b.length); }
};

struct asn1 {
	struct asn1_data *a = nullptr;
	void make(HPOOL_CTX *mem, const char *content)
	{
		std::string t = text_or_seed(content);
		a = asn1_init(mem);
		if (a != nullptr)
			asn1_write(a, t.c_str(), (int)t.size() + 1);
	}
	const char *own() { return a != nullptr ? (const char *)a->data : nullptr; }
	const void *root() { return a; }
	struct asn1_data *arg() { return a; }
	std::string state()
	{
		if (a == nullptr)
			return "(none)";
		// what it holds and where it reads or writes
		return bytes_of(a->data, (size_t)a->length) + " at " + std::to_string(a->ofs) +
		       (asn1_has_error(a) ? " error" : "");
	}
};

#ifdef KORVI_ALIAS_ndr
struct ndr {
	struct ndr_push *n = nullptr;
	void make(HPOOL_CTX *mem, const char *content)
	{
		std::string t = text_or_seed(content);
		n = ndr_push_init_ctx(mem);
		if (n != nullptr && ndr_push_bytes(n, (const uint8_t *)t.c_str(), (uint32_t)t.size() + 1) ==
		                            NDR_ERR_SUCCESS)
			// up to its last byte, so that the next push of any size grows it
			ndr_push_zero(n, n->alloc_size - 1 - n->offset);
	}
	const char *own() { return n != nullptr ? (const char *)n->data : nullptr; }
	const void *root() { return n; }
	struct ndr_push *arg() { return n; }
	std::string state() { return n == nullptr ? "(none)" : bytes_of(n->data, n->offset); }
};
#endif

#ifdef KORVI_ALIAS_platform
struct text_buffer {
	cbuf *c = nullptr;
	void make(HPOOL_CTX *mem, const char *content)
	{
		std::string t = text_or_seed(content);
		c = cbuf_new(mem);
		if (c != nullptr)
			cbuf_puts(c, t.c_str(), t.size());
	}
	const char *own() { return c != nullptr ? cbuf_gets(c, 0) : nullptr; }
	const void *root() { return c; }
	cbuf *arg() { return c; }
	std::string state() { return c == nullptr ? "(none)" : bytes_of(cbuf_gets(c, 0), cbuf_getpos(c)); }
};
#endif

#ifdef KORVI_ALIAS_dns
struct dns {
	struct dns_buffer *d = nullptr;
	void make(HPOOL_CTX *mem, const char *content)
	{
		std::string t = text_or_seed(content);
		d = dns_create_buffer(mem);
		if (d == nullptr)
			return;
		dns_marshall_buffer(d, (const uint8_t *)t.c_str(), t.size() + 1);
		// full to its end, so that the next byte grows it
		std::string zeros(d->size - d->offset, '\0');
		dns_marshall_buffer(d, (const uint8_t *)zeros.data(), zeros.size());
	}
	const char *own() { return d != nullptr ? (const char *)d->data : nullptr; }
	const void *root() { return d; }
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
	void make(HPOOL_CTX *mem, const char *content) { s = hpool_strdup(mem, text_or_seed(content).c_str()); }
	const char *own() { return s; }
	const void *root() { return s; }
	char **arg() { return &s; }
	std::string state() { return s != nullptr ? std::string(s) : "(null)"; }
};

// A vector of strings held through a pointer to it: its chunk holds them
// all, each with its NUL, and nothing past them.
struct held_strv : held_string {
	std::string state() { return s != nullptr ? bytes_of(s, hpool_get_size(s)) : "(null)"; }
};

#ifdef KORVI_ALIAS_vrx
// A message of three elements; the first value is the seed, and the
// values are its records.
struct vrx_message_obj {
	struct vrx_message *m = nullptr;
	void make(HPOOL_CTX *mem, const char *content)
	{
		std::string t = text_or_seed(content);
		m = vrx_msg_new(mem);
		// the values are the message's own chunks (the message keeps the
		// text it is given, not a copy); a row's content names the
		// elements too, each after the source it gives in a form (the
		// text, its middle, its end), so that a call that looks an
		// attribute up by the source finds one
		std::string names[3] = {"first", "second", "third"}, values[3] = {t, "two", "three"};
		if (content != nullptr && !t.empty()) {
			names[0] = values[0] = t;
			names[1] = values[1] = t.substr(offset_for(at_middle, t.size()));
			names[2] = values[2] = t.substr(offset_for(at_end, t.size()));
		}
		for (int i = 0; m != nullptr && i < 3; i++)
			if (vrx_msg_add_string(m, names[i].c_str(), hpool_strdup(m, values[i].c_str())) != VRX_SUCCESS)
				m = nullptr;
	}
	const char *own() { return m != nullptr ? (const char *)m->elements[0].values[0].data : nullptr; }
	// the name of its last element: a chunk of the element array
	const char *own_element() { return m != nullptr ? m->elements[2].name : nullptr; }
	const void *root() { return m; }
	const struct vrx_val *own_record(int where, const struct vrx_val *)
	{
		return m != nullptr && where <= at_end ? &m->elements[where].values[0] : nullptr;
	}
	const struct vrx_message_element *own_record(int where, const struct vrx_message_element *)
	{
		return m != nullptr && where <= at_end ? &m->elements[where] : nullptr;
	}
	struct vrx_message *arg() { return m; }
	std::string state()
	{
		if (m == nullptr)
			return "(none)";
		std::string s;
		for (uint32_t i = 0; i < m->num_elements; i++) {
			s += std::string(m->elements[i].name != nullptr ? m->elements[i].name : "(null)") + ":";
			for (uint32_t j = 0; j < m->elements[i].num_values; j++)
				s += bytes_of(m->elements[i].values[j].data, m->elements[i].values[j].length) + ",";
		}
		return s;
	}
};
#endif

#ifdef KORVI_ALIAS_vrx
// A database context (vrx_init alone: no database is open) whose attribute
// table holds a name the table allocated (the seed, or the content), whose
// extended syntaxes are its records, and whose error string is an element
// of its own.
struct vrx_context_obj {
	struct vrx_context *v = nullptr;
	std::string name;
	static const struct vrx_dn_extended_syntax *syntaxes()
	{
		static const struct vrx_dn_extended_syntax s[3] = {
		        {"EXT-A", vrx_handler_copy, vrx_handler_copy, vrx_handler_copy},
		        {"EXT-B", vrx_handler_copy, vrx_handler_copy, vrx_handler_copy},
		        {"EXT-C", vrx_handler_copy, vrx_handler_copy, vrx_handler_copy}};
		return s;
	}
	void make(HPOOL_CTX *mem, const char *content)
	{
		name = text_or_seed(content);
		v = vrx_init(mem, nullptr);
		if (v == nullptr ||
		    vrx_schema_attribute_add(v, name.c_str(), VRX_ATTR_FLAG_ALLOCATED, VRX_SYNTAX_INTEGER) != VRX_SUCCESS) {
			v = nullptr;
			return;
		}
		for (int i = 0; i < 3; i++)
			if (vrx_dn_extended_add_syntax(v, 0, &syntaxes()[i]) != VRX_SUCCESS)
				v = nullptr;
		if (v != nullptr)
			vrx_set_errstring(v, ("error-" + name).c_str());
	}
	const struct vrx_schema_attribute *attribute()
	{
		const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(v, name.c_str());
		return a != nullptr && a->name != nullptr ? a : nullptr;
	}
	// the attribute's name, as the table keeps it
	const char *own() { return v != nullptr && attribute() != nullptr ? attribute()->name : nullptr; }
	const char *own_element() { return v != nullptr ? vrx_errstring(v) : nullptr; }
	const void *root() { return v; }
	const struct vrx_dn_extended_syntax *own_record(int where, const struct vrx_dn_extended_syntax *)
	{
		if (v == nullptr || where > at_end)
			return nullptr;
		return vrx_dn_extended_syntax_by_name(v, syntaxes()[where].name);
	}
	struct vrx_context *arg() { return v; }
	std::string state()
	{
		if (v == nullptr)
			return "(none)";
		const struct vrx_schema_attribute *a = attribute();
		std::string s = a == nullptr ? std::string("(no attribute)")
		                             : std::string(a->name) + " " + std::to_string(a->flags) + " " +
		                                       (a->syntax != nullptr ? a->syntax->name : "(no syntax)");
		for (int i = 0; i < 3; i++) {
			const struct vrx_dn_extended_syntax *x = vrx_dn_extended_syntax_by_name(v, syntaxes()[i].name);
			s += x == nullptr ? " (gone)" : " " + std::string(x->name);
		}
		const char *e = vrx_errstring(v);
		return s + " error " + (e != nullptr ? e : "(none)");
	}
};
#endif

#ifdef KORVI_ALIAS_security
// A descriptor whose access list holds three entries, its records (and
// their trustees); the first and the last have the same trustee, so that a
// call that looks for the trustee of the first finds the last too.
struct security_descriptor_obj {
	struct security_descriptor *sd = nullptr;
	void make(HPOOL_CTX *mem, const char *)
	{
		sd = security_descriptor_initialise(mem);
		for (uint32_t i = 0; sd != nullptr && i < 3; i++) {
			struct security_ace ace = {};
			ace.type = SEC_ACE_TYPE_ACCESS_ALLOWED;
			ace.access_mask = 0x100 + i;
			std::string sid = "S-1-5-21-1-2-" + std::to_string(100 + i % 2);
			if (!dom_sid_parse(sid.c_str(), &ace.trustee) ||
			    !NT_STATUS_IS_OK(security_descriptor_dacl_add(sd, &ace)) ||
			    !NT_STATUS_IS_OK(security_descriptor_sacl_add(sd, &ace)))
				sd = nullptr;
		}
	}
	const char *own() { return nullptr; }
	const void *root() { return sd; }
	// the access list's entries, and (the element form) the audit list's
	// first
	const struct security_ace *own_record(int where, const struct security_ace *)
	{
		if (sd == nullptr)
			return nullptr;
		return where == an_element ? &sd->sacl->aces[0] : &sd->dacl->aces[where];
	}
	const struct dom_sid *own_record(int where, const struct dom_sid *)
	{
		const struct security_ace *ace = own_record(where, (const struct security_ace *)nullptr);
		return ace != nullptr ? &ace->trustee : nullptr;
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
	void make(HPOOL_CTX *mem, const char *content) { s = hpool_strdup(mem, text_or_seed(content).c_str()); }
	const char *own() { return s; }
	const void *root() { return s; }
	char *arg() { return s; }
	void adopt(char *r) { s = r; }
	std::string state() { return s != nullptr ? std::string(s) : "(null)"; }
};

// An allocator block of bytes the call grows and hands back.
struct grown_block {
	uint8_t *b = nullptr;
	void make(HPOOL_CTX *mem, const char *content)
	{
		std::string t = text_or_seed(content);
		b = (uint8_t *)hpool_memdup(mem, t.c_str(), t.size() + 1);
	}
	const char *own() { return (const char *)b; }
	const void *root() { return b; }
	uint8_t *arg() { return b; }
	void adopt(uint8_t *r) { b = r; }
	std::string state() { return b != nullptr ? bytes_of(b, hpool_get_size(b)) : "(null)"; }
};

// A string list; its strings are its own text (the first string is the
// seed; a row's content gives the strings, split at '|').
template <typename List> struct string_list {
	List l = nullptr;
	void make(HPOOL_CTX *mem, const char *content)
	{
		std::string init = content != nullptr ? std::string(content) : seed() + "|two|three";
		l = (List)str_list_make(mem, init.c_str(), "|");
	}
	const char *own() { return l != nullptr ? l[0] : nullptr; }
	const char *own_element()
	{
		size_t n = 0;
		while (l != nullptr && l[n] != nullptr)
			n++;
		return n > 1 ? l[n - 1] : nullptr;
	}
	const void *root() { return l; }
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

#ifdef KORVI_ALIAS_vrx
// A value of a chunk of its own, for a call that takes one over.
inline struct vrx_val *fresh_val(HPOOL_CTX *mem)
{
	auto *v = hpool_zero(mem, struct vrx_val);
	if (v != nullptr) {
		v->data = (uint8_t *)hpool_strdup(mem, "v");
		v->length = v->data != nullptr ? 1 : 0;
	}
	return v;
}
#endif

#ifdef KORVI_ALIAS_registry
// A converter from UTF-8 to UTF-16LE, so that a conversion doubles its
// source; opened once for the process.
inline iconv_t utf16_converter()
{
	static const iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
	return cd;
}
#endif

#ifdef KORVI_ALIAS_param
// A configuration context of its own defaults, for the parameter handlers.
inline struct loadparm_context *lp_context(HPOOL_CTX *mem)
{
	return loadparm_init(mem);
}
#endif

// ---- the source: the object's own bytes, or a copy of them taken before
// the call into storage the call cannot move or free.

// While probing, a copy is taken with its first byte changed: a call whose
// result does not change with it never reads its source, and its row
// tests nothing. probed() tells whether the last source could be changed.
inline bool &probing()
{
	static thread_local bool on = false;
	return on;
}
inline bool &probed()
{
	static thread_local bool done = false;
	return done;
}
inline void probe(std::string &copy)
{
	if (probing() && !copy.empty()) {
		copy[0] = copy[0] == 'x' ? 'y' : 'x';
		probed() = true;
	}
}

struct source {
	std::string copy;
	const char *p = nullptr;
	size_t n = 0;
	DATA_BLOB blob{};
	std::string before; // the source's bytes as the call found them
	bool taken = false;
	template <typename Obj> source(Obj &obj, int where, bool alias)
	{
		const char *own = obj.own();
		size_t at = 0;
		if (where == an_element) {
			if constexpr (requires { obj.own_element(); })
				own = obj.own_element();
			else
				own = nullptr;
		} else if (where == a_chunk_under && own != nullptr) {
			// bytes the object owns without being its text: what the call
			// frees when it releases the object's children
			own = hpool_strdup(const_cast<void *>(obj.root()), own);
		}
		if (own == nullptr)
			return;
		size_t len = strlen(own);
		if (where <= at_end)
			at = len == 0 ? 0 : offset_for(where, len);
		n = len - at;
		if (alias) {
			p = own + at;
		} else {
			copy.assign(own + at, n);
			probe(copy);
			p = copy.c_str();
		}
		blob = data_blob_const(p, n);
		before.assign(p, n);
		taken = true;
	}
	// Read only when the call released and moved nothing: the bytes are
	// where they were.
	std::function<bool()> overwritten() const
	{
		return [this] { return p != nullptr && memcmp(p, before.data(), n) != 0; };
	}
	const char *text() const { return p; }
	const uint8_t *bytes() const { return (const uint8_t *)p; }
	const DATA_BLOB *blob_ptr() const { return &blob; }
	// The object's own chunk, or a chunk of the copy's text under mem.
	char *chunk(HPOOL_CTX *mem) const { return p == copy.c_str() ? hpool_strdup(mem, p) : const_cast<char *>(p); }
};

// A record the object holds (own_record), or a copy of it taken before the
// call; a zero record where the object holds none of that type.
template <typename T> struct record_source {
	T copy{};
	const T *p = &copy;
	template <typename Obj> record_source(Obj &obj, int where, bool alias)
	{
		probed() = false; // a record is not changed by a probe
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
	// A record the call takes over: the object's own, or the copy.
	T *take() const { return const_cast<T *>(p); }
	std::function<bool()> overwritten() const
	{
		return [this] { return memcmp(p, &copy, sizeof(T)) != 0; };
	}
};

// A record of the type that is no source of the row: all zero.
template <typename T> const T *zero_record()
{
	static const T zero{};
	return &zero;
}

// A record the call takes over that is no source of the row: one of its
// own under mem.
template <typename T> T *fresh_record(HPOOL_CTX *mem)
{
#ifdef KORVI_ALIAS_vrx
	if constexpr (std::is_same_v<T, struct vrx_val>)
		return fresh_val(mem);
#endif
	return hpool_zero(mem, T);
}

// ---- the getter form: a setter of process-wide text fed a piece of what
// its getter returns.

// What the setting held before the row, put back after it.
struct kept_setting {
	bool had;
	std::string was;
	void (*put)(const char *);
	kept_setting(const char *now, void (*set)(const char *)) : had(now != nullptr), was(now ? now : ""), put(set) {}
	~kept_setting() { put(had ? was.c_str() : nullptr); }
	kept_setting(const kept_setting &) = delete;
	kept_setting &operator=(const kept_setting &) = delete;
};

inline const char *getter_seed()
{
	return "getter-held-value";
}

// The getter's text (from its start, a middle or its end), or a copy of
// it; the call reached the fault when the setting now lives elsewhere or
// its bytes changed under the source (the start form, given back whole,
// may leave them as they were: the other forms show the reach).
struct getter_source {
	const char *held = nullptr;
	std::string before, copy;
	const char *p = nullptr;
	getter_source(const char *now, int where, bool alias) : held(now)
	{
		if (now == nullptr)
			return;
		before = now;
		size_t at = before.empty() ? 0 : offset_for(where, before.size());
		copy = before.substr(at);
		probe(copy);
		p = alias ? now + at : copy.c_str();
	}
	const char *text() const { return p; }
	int reached(const char *now) const
	{
		if (held == nullptr)
			return 0;
		return now != held || strcmp(held, before.c_str()) != 0 ? 1 : 0;
	}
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

// ---- stores: an object holding a value that a call replaces with the
// value it is given. The store rows give it the value the object holds, or
// one allocated under that, against a value of the same text of its own.
// make() fills the object with a value of text "old"; value(parent, text)
// makes a value under parent; current() is the value the object holds;
// state() what it holds after the call, read only when that is still a
// live chunk of the run's memory (a store that freed what it kept shows as
// "(freed)" without touching it).
enum { store_current, store_under, store_forms };
inline const char *const store_form_names[store_forms] = {"its current value", "a chunk under its current value"};

// Whether p is mem or a chunk anywhere under it: found by address over the
// live tree, never by reading p.
inline bool live_under(const void *mem, const void *p)
{
	if (mem == nullptr || p == nullptr)
		return false;
	if (mem == p)
		return true;
	for (auto *c = korvi::hpool::tc_from_ptr(mem)->child; c != nullptr; c = c->next)
		if (live_under(korvi::hpool::tc_ptr(c), p))
			return true;
	return false;
}

inline std::string held_text(const void *mem, const void *v, const std::function<const char *()> &read)
{
	if (v == nullptr)
		return "(none)";
	if (!live_under(mem, v))
		return "(freed)";
	const char *t = read();
	return t != nullptr ? std::string(t) : "(null)";
}

// A parameter of a store row that is neither the object nor the value: the
// object's key where it has one, else a zero.
template <typename T, typename Obj> T store_arg(Obj &o)
{
	if constexpr (std::is_same_v<T, DATA_BLOB> && requires { o.key(); })
		return o.key();
	else
		return T{};
}

#ifdef KORVI_ALIAS_libsmb
// The credentials a generic authentication state holds.
struct auth_state_creds {
	HPOOL_CTX *mem = nullptr;
	struct auth_generic_state *s = nullptr;
	bool make(HPOOL_CTX *m)
	{
		mem = m;
		s = hpool_zero(m, struct auth_generic_state);
		return s != nullptr && (s->credentials = value(s, "old")) != nullptr;
	}
	static struct cli_credentials *value(void *parent, const char *text)
	{
		struct cli_credentials *c = cli_credentials_init(parent);
		if (c != nullptr && !cli_credentials_set_username(c, text, OBTAINED_SPECIFIED))
			return nullptr;
		return c;
	}
	struct auth_generic_state *arg() { return s; }
	const void *root() const { return s; }
	struct cli_credentials *current() { return s->credentials; }
	std::string state() const
	{
		return held_text(mem, s->credentials, [this] { return cli_credentials_get_username(s->credentials); });
	}
};
#endif

#ifdef KORVI_ALIAS_db
// The object a dictionary holds under its one key.
struct dict_entry {
	HPOOL_CTX *mem = nullptr;
	struct hpool_dict *d = nullptr;
	bool make(HPOOL_CTX *m)
	{
		mem = m;
		d = hpool_dict_init(m);
		void *v = d != nullptr ? value(m, "old") : nullptr;
		return v != nullptr && hpool_dict_set(d, key(), &v);
	}
	static void *value(void *parent, const char *text) { return hpool_strdup(parent, text); }
	static DATA_BLOB key() { return data_blob_const("k", 1); }
	struct hpool_dict *arg() { return d; }
	const void *root() const { return d; }
	void *current() { return hpool_dict_fetch(d, key(), nullptr); }
	std::string state() const
	{
		void *v = hpool_dict_fetch(d, key(), nullptr);
		return held_text(mem, v, [v] { return (const char *)v; });
	}
};
#endif

} // namespace alias_fx
