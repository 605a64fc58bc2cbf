// Search filters: text to tree, tree to text, value escaping, and the tree
// walkers. Every recursion is bounded by VRX_PARSE_TREE_MAX_DEPTH so that a
// hostile filter cannot exhaust the stack.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include <korvi/hpool.h>

#include "os/assert.h"
#include "vrx/fold.h"
#include "vrx/vrx_private.h"

namespace {

#if defined(__GLIBC__)
// The locale's class bits, read from its table as isxdigit() and isalnum()
// do: a filter is scanned byte by byte.
using class_table = const unsigned short *;
// The table belongs to the calling thread's current locale, so it is fetched for each scan and not
// kept in a static.
class_table classes()
{
	return *__ctype_b_loc();
}
// c must be unsigned: a plain char above 0x7F could be negative and index before the entry meant.
bool in_class(class_table t, unsigned char c, unsigned short bit)
{
	return (t[c] & bit) != 0;
}
constexpr unsigned short XDIGIT = _ISxdigit, ALNUM = _ISalnum, SPACE = _ISspace;
#else
using class_table = const void *;
class_table classes()
{
	return nullptr;
}
bool in_class(class_table, unsigned char c, unsigned short bit)
{
	// Here bit is a selector compared for equality, not a mask, so a caller must pass exactly one
	// of the three constants.
	return (bit == 1 ? isxdigit(c) : bit == 2 ? isalnum(c) : isspace(c)) != 0;
}
constexpr unsigned short XDIGIT = 1, ALNUM = 2, SPACE = 4;
#endif

bool hexdig(class_table t, char c)
{
	return in_class(t, (unsigned char)c, XDIGIT);
}

// The value of one hex digit, for callers that have checked it with hexdig. Letters are folded
// first, so 'B' and 'b' both give 'b' - 'a' + 10 = 11.
unsigned hexv(const int32_t *fold, char c)
{
	return c <= '9' ? (unsigned)(c - '0') : (unsigned)(korvi::vrx::fold_byte(fold, (unsigned char)c) - 'a' + 10);
}

// The decoded value of the escaped text str[0, slen), whose bytes are none
// NUL; data NULL when an escape is not two hex digits or memory ran out.
struct vrx_val decode_range(void *mem_ctx, const char *str, size_t slen)
{
	struct vrx_val r = {nullptr, 0};
	if (slen > UINT32_MAX)
		return r;
	auto *d = (uint8_t *)hpool_size(mem_ctx, slen + 1);
	if (d == nullptr)
		return r;
	class_table t = classes();
	const int32_t *fold = korvi::vrx::fold_table();
	size_t j = 0;
	for (size_t i = 0; i < slen; i++) {
		if (str[i] == '\\') {
			// Both digits must lie within the range. For "\2a" slen is 3 and i is 0, so 2 < 3
			// passes; "\2" has slen 2 and is refused.
			if (i + 2 >= slen || !hexdig(t, str[i + 1]) || !hexdig(t, str[i + 2])) {
				hpool_free(d);
				return r;
			}
			// "\2a" gives 2 << 4 | 10 = 0x2a, a star. "\00" gives a zero byte, so the result must
			// be read by its length and not as a C string.
			d[j++] = (uint8_t)(((hexv(fold, str[i + 1]) << 4) | hexv(fold, str[i + 2])) & 0xff);
			i += 2;
		} else {
			d[j++] = (uint8_t)str[i];
		}
	}
	d[j] = 0;
	r.data = d;
	// j never passes slen, which is refused above when past UINT32_MAX
	KORVI_BOUND(j <= slen && j <= UINT32_MAX);
	r.length = (uint32_t)j;
	return r;
}

} // namespace

struct vrx_val vrx_binary_decode(void *mem_ctx, const char *str) noexcept
{
	// A null string decodes like an empty one: length 0 with non-null data, which sets it apart
	// from a failure.
	return decode_range(mem_ctx, str, str != nullptr ? strlen(str) : 0);
}

namespace {

bool needs_escape(uint8_t c)
{
	switch (c) {
	// The space is here because parse_simple strips bare spaces at both ends of a value; written
	// as "\20" they survive being parsed again.
	case ' ':
	case '*':
	case '(':
	case ')':
	case '\\':
	case '&':
	case '|':
	case '!':
	case '"':
		return true;
	default:
		return c < 0x20 || c > 0x7E;
	}
}

} // namespace

char *vrx_binary_encode(void *mem_ctx, struct vrx_val val) noexcept
{
	if (val.data == nullptr && val.length != 0)
		return nullptr;
	// The first pass sizes the output, as an escape takes 3 bytes in place of 1. For the two bytes
	// "a*" that is 2 + 2 = 4, the text "a\2A". Both passes must use needs_escape, or the buffer
	// would not fit.
	size_t len = val.length;
	for (uint32_t i = 0; i < val.length; i++)
		if (needs_escape(val.data[i]))
			len += 2;
	KORVI_BOUND(len <= (size_t)val.length * 3);
	char *out = (char *)hpool_size(mem_ctx, len + 1);
	if (out == nullptr)
		return nullptr;
	char *d = out;
	for (uint32_t i = 0; i < val.length; i++) {
		uint8_t c = val.data[i];
		if (needs_escape(c)) {
			// Binary values (SIDs, GUIDs) escape most bytes: no formatting call per byte.
			static const char hex[] = "0123456789ABCDEF";
			*d++ = '\\';
			*d++ = hex[c >> 4];
			*d++ = hex[c & 15];
		} else {
			*d++ = (char)c;
		}
	}
	*d = '\0';
	return out;
}

char *vrx_binary_encode_string(void *mem_ctx, const char *string) noexcept
{
	if (string == nullptr)
		return nullptr;
	size_t n = strlen(string);
	if (n > UINT32_MAX)
		return nullptr;
	// The cast drops const just to fill the struct; vrx_binary_encode reads the bytes without
	// changing them.
	struct vrx_val v = {(uint8_t *)string, (uint32_t)n};
	return vrx_binary_encode(mem_ctx, v);
}

namespace {

struct vrx_parse_tree *parse_filter(void *mem_ctx, const char **s, int depth);

bool space(class_table t, char c)
{
	return in_class(t, (unsigned char)c, SPACE);
}

void skip_ws(const char **s)
{
	class_table t = classes();
	while (space(t, **s))
		(*s)++;
}

bool attr_char(class_table t, char c)
{
	// Bytes from 0x80 up are refused before the table is asked, as some locales class them as
	// letters.
	return (unsigned char)c < 0x80 && (in_class(t, (unsigned char)c, ALNUM) || c == '-' || c == '.');
}

// Splits a raw substring pattern at unescaped stars into decoded chunks.
bool parse_substring(struct vrx_parse_tree *t, const char *raw)
{
	// "a*b*" gives the chunks "a" and "b" with only the end wildcard set. Neighbouring stars yield
	// no empty chunk, and a pattern of nothing but stars, such as "**", fails because no chunk is
	// found.
	size_t len = strlen(raw);
	t->u.substring.starts_with_wildcard = raw[0] == '*' ? 1 : 0;
	t->u.substring.ends_with_wildcard = (len > 0 && raw[len - 1] == '*') ? 1 : 0;
	t->u.substring.chunks = nullptr;
	unsigned n = 0, cap = 0;
	const char *p = raw;
	while (*p != '\0') {
		const char *start = p;
		while (*p != '\0' && *p != '*') {
			// Steps over the byte after a backslash, so an escape is not split; decoding the piece
			// then decides whether it is valid.
			if (*p == '\\' && p[1] != '\0')
				p++;
			p++;
		}
		if (p > start) {
			char *piece = hpool_strndup(t, start, (size_t)(p - start));
			if (piece == nullptr)
				return false;
			// Doubling keeps a pattern of many stars linear.
			if (n + 2 > cap) {
				// n + 2 leaves room for the new chunk and the null that ends the list. The
				// capacity goes 4, 8, 16; with 4, the fourth chunk (n = 3) makes it grow.
				cap = cap != 0 ? cap * 2 : 4;
				auto **grown = hpool_realloc_array(t, t->u.substring.chunks, struct vrx_val *, cap);
				if (grown == nullptr)
					return false;
				t->u.substring.chunks = grown;
			}
			struct vrx_val **chunks = t->u.substring.chunks;
			chunks[n] = hpool_zero(chunks, struct vrx_val);
			if (chunks[n] == nullptr)
				return false;
			*chunks[n] = vrx_binary_decode(chunks[n], piece);
			hpool_free(piece);
			if (chunks[n]->data == nullptr)
				return false;
			// The list is ended again after each chunk, so that print_into can stop at the null
			// without a count.
			chunks[++n] = nullptr;
		}
		if (*p == '*')
			p++;
	}
	return n > 0;
}

bool has_unescaped_star(const char *raw, const char *end)
{
	for (const char *p = raw; p < end; p++) {
		if (*p == '\\') {
			if (p + 1 == end)
				break;
			p++;
			continue;
		}
		if (*p == '*')
			return true;
	}
	return false;
}

// Parses one comparison, with *s just after the opening parenthesis or at a filter that has none.
// On success *s is left at the closing parenthesis or the end of the text; on failure it does not
// move. "cn = foo )" gives the attribute "cn" and the value "foo".
struct vrx_parse_tree *parse_simple(void *mem_ctx, const char **s)
{
	const char *p = *s;
	const char *attr_start = p;
	if (*p == '@')
		p++;
	class_table classes_now = classes();
	while (attr_char(classes_now, *p))
		p++;
	if (*p == ':') {
		// An extended match has colons inside its left side, so everything up to ":=" is taken as
		// the attribute text and split later.
		const char *e = strstr(p, ":=");
		if (e == nullptr)
			return nullptr;
		p = e;
	}
	size_t attr_len = (size_t)(p - attr_start);
	skip_ws(&p);
	if (*p != '=' && *p != '<' && *p != '>' && *p != '~' && *p != ':')
		return nullptr;
	enum vrx_parse_op op;
	if (*p == '=') {
		op = VRX_OP_EQUALITY;
		p++;
	} else {
		if (p[1] != '=')
			return nullptr;
		op = *p == '<' ? VRX_OP_LESS : *p == '>' ? VRX_OP_GREATER : *p == '~' ? VRX_OP_APPROX : VRX_OP_EXTENDED;
		p += 2;
	}
	skip_ws(&p);
	const char *vstart = p;
	// p[-1] can be read even at the first byte of the value, because the operator comes before it.
	while (*p != '\0' && !(*p == ')' && p[-1] != '\\'))
		p++;
	const char *vend = p;
	while (vend > vstart && space(classes_now, vend[-1]))
		vend--;

	auto *t = hpool_zero(mem_ctx, struct vrx_parse_tree);
	if (t == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	// The value is decoded straight from the filter; only a substring
	// pattern, split in chunks, is copied first.
	size_t raw_len = (size_t)(vend - vstart);
	char *attr = hpool_strndup(t, attr_start, attr_len);
	if (attr == nullptr) {
		errno = ENOMEM;
		goto failed;
	}
	t->operation = op;
	switch (op) {
	case VRX_OP_EQUALITY:
		// A lone star is a presence test. Any other unescaped star makes a substring match, while
		// "\2a" stays part of an equality value.
		if (raw_len == 1 && vstart[0] == '*') {
			t->operation = VRX_OP_PRESENT;
			t->u.present.attr = attr;
		} else if (has_unescaped_star(vstart, vend)) {
			t->operation = VRX_OP_SUBSTRING;
			t->u.substring.attr = attr;
			char *raw = hpool_strndup(t, vstart, raw_len);
			if (raw == nullptr) {
				errno = ENOMEM;
				goto failed;
			}
			bool ok = parse_substring(t, raw);
			hpool_free(raw);
			if (!ok)
				goto failed;
		} else {
			t->u.equality.attr = attr;
			t->u.equality.value = decode_range(t, vstart, raw_len);
			if (t->u.equality.value.data == nullptr)
				goto failed;
		}
		break;
	case VRX_OP_GREATER:
	case VRX_OP_LESS:
	case VRX_OP_APPROX:
		t->u.comparison.attr = attr;
		t->u.comparison.value = decode_range(t, vstart, raw_len);
		if (t->u.comparison.value.data == nullptr)
			goto failed;
		break;
	case VRX_OP_EXTENDED: {
		t->u.extended.value = decode_range(t, vstart, raw_len);
		if (t->u.extended.value.data == nullptr)
			goto failed;
		// Splits the left side at its colons. "cn:dn:1.2.3" gives attr "cn", dn_attributes 1 and
		// rule_oid "1.2.3"; "cn:1.2.3" gives dn_attributes 0 and the same rule. The parts point
		// into the one attr buffer, which hangs under t.
		char *colon = strchr(attr, ':');
		if (colon == nullptr)
			goto failed;
		*colon = '\0';
		t->u.extended.attr = attr;
		char *rest = colon + 1;
		char *second = strchr(rest, ':');
		size_t first_len = second != nullptr ? (size_t)(second - rest) : strlen(rest);
		if (first_len == 2 && strncmp(rest, "dn", 2) == 0) {
			t->u.extended.dn_attributes = 1;
			t->u.extended.rule_oid = second != nullptr ? second + 1 : nullptr;
		} else {
			t->u.extended.dn_attributes = 0;
			if (second != nullptr)
				*second = '\0';
			t->u.extended.rule_oid = rest;
		}
		break;
	}
	default:
		goto failed;
	}
	*s = p;
	return t;
failed:
	hpool_free(t);
	return nullptr;
}

struct vrx_parse_tree *parse_list(void *mem_ctx, const char **s, int depth)
{
	char op = **s;
	const char *p = *s + 1;
	skip_ws(&p);
	auto *t = hpool_zero(mem_ctx, struct vrx_parse_tree);
	if (t == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	t->operation = op == '&' ? VRX_OP_AND : VRX_OP_OR;
	// The child array doubles: a long list parses in linear time.
	for (unsigned cap = 0; *p == '(';) {
		// The capacity goes 4, 8, 16. Growing may move the array, so ch is read from the node
		// again after this step.
		if (t->u.list.num_children == cap) {
			cap = cap != 0 ? cap * 2 : 4;
			auto **grown = hpool_realloc_array(t, t->u.list.children, struct vrx_parse_tree *, cap);
			if (grown == nullptr) {
				errno = ENOMEM;
				goto failed;
			}
			t->u.list.children = grown;
		}
		struct vrx_parse_tree **ch = t->u.list.children;
		// The child hangs under the array, so freeing t on any failure releases all children
		// parsed so far.
		struct vrx_parse_tree *c = parse_filter(ch, &p, depth + 1);
		if (c == nullptr)
			goto failed;
		ch[t->u.list.num_children++] = c;
		skip_ws(&p);
	}
	// An empty list such as "(&)" is refused, so a parsed AND or OR node has at least one child.
	if (t->u.list.num_children == 0)
		goto failed;
	*s = p;
	return t;
failed:
	hpool_free(t);
	return nullptr;
}

struct vrx_parse_tree *parse_not(void *mem_ctx, const char **s, int depth)
{
	const char *p = *s + 1;
	if (*p != '(')
		return nullptr;
	auto *t = hpool_zero(mem_ctx, struct vrx_parse_tree);
	if (t == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	t->operation = VRX_OP_NOT;
	t->u.isnot.child = parse_filter(t, &p, depth + 1);
	if (t->u.isnot.child == nullptr) {
		hpool_free(t);
		return nullptr;
	}
	*s = p;
	return t;
}

struct vrx_parse_tree *parse_filtercomp(void *mem_ctx, const char **s, int depth)
{
	skip_ws(s);
	switch (**s) {
	case '&':
	case '|':
		return parse_list(mem_ctx, s, depth);
	case '!':
		return parse_not(mem_ctx, s, depth);
	// A filter needs an operator or an attribute here: "((a=b))" and "()" both fail.
	case '(':
	case ')':
		return nullptr;
	default:
		return parse_simple(mem_ctx, s);
	}
}

// depth is the level of the node this filter makes (the root is 1).
struct vrx_parse_tree *parse_filter(void *mem_ctx, const char **s, int depth)
{
	// Checked before anything is allocated. The printer, the walker and the copier also count the
	// root as 1, so a tree built here is not too deep for them.
	if (depth > VRX_PARSE_TREE_MAX_DEPTH)
		return nullptr;
	const char *p = *s;
	if (*p != '(')
		return nullptr;
	p++;
	struct vrx_parse_tree *t = parse_filtercomp(mem_ctx, &p, depth);
	if (t == nullptr)
		return nullptr;
	// The component parsers stop at the first byte they do not take, so whatever is not the
	// closing parenthesis is an error found here.
	if (*p != ')') {
		hpool_free(t);
		return nullptr;
	}
	p++;
	skip_ws(&p);
	*s = p;
	return t;
}

} // namespace

namespace {

// "(|(objectClass=*)(distinguishedName=*))" built as its parse would build
// it: base searches of a DN ask for every entry this way, and parsing it
// again each time costs more than the search of a cached record.
struct vrx_parse_tree *default_tree(void *mem_ctx)
{
	auto *t = hpool_zero(mem_ctx, struct vrx_parse_tree);
	// Four slots match the first capacity parse_list would choose; two are used.
	auto **ch = t != nullptr ? hpool_realloc_array(t, nullptr, struct vrx_parse_tree *, 4) : nullptr;
	if (ch == nullptr) {
		hpool_free(t);
		errno = ENOMEM;
		return nullptr;
	}
	t->operation = VRX_OP_OR;
	t->u.list.children = ch;
	for (const char *attr : {"objectClass", "distinguishedName"}) {
		auto *c = hpool_zero(ch, struct vrx_parse_tree);
		char *name = c != nullptr ? hpool_strdup(c, attr) : nullptr;
		if (name == nullptr) {
			hpool_free(t);
			errno = ENOMEM;
			return nullptr;
		}
		c->operation = VRX_OP_PRESENT;
		c->u.present.attr = name;
		ch[t->u.list.num_children++] = c;
	}
	return t;
}

} // namespace

struct vrx_parse_tree *vrx_parse_tree(void *mem_ctx, const char *s) noexcept
{
	// Null and "" ask for every entry. A text of blanks alone does not: it reaches parse_simple
	// with nothing left and fails.
	if (s == nullptr || *s == '\0')
		return default_tree(mem_ctx);
	skip_ws(&s);
	if (*s == '(')
		return parse_filter(mem_ctx, &s, 1);
	// A filter without outer parentheses is read as a single comparison, so "cn=foo" works but
	// "&(a=b)(c=d)" fails.
	return parse_simple(mem_ctx, &s);
}

namespace {

// The text being printed. It grows by doubling so that a filter with many
// children or chunks prints in linear time.
struct text_buf {
	void *mem_ctx;
	char *data;
	size_t len;
	size_t cap;
	// Once set it stays set, and later puts do nothing, so the printer can run on and leave the
	// check to vrx_filter_from_tree.
	bool failed;
};

void put(struct text_buf *b, const char *s, size_t n)
{
	if (b->failed)
		return;
	size_t need = 0;
	if (__builtin_add_overflow(b->len, n, &need) || need > UINT32_MAX) {
		b->failed = true;
		return;
	}
	if (need + 1 > b->cap) {
		// a capacity only stands once its allocation was made
		KORVI_BOUND(b->cap <= UINT32_MAX);
		size_t doubled = b->cap != 0 ? 2 * b->cap : 64;
		// With cap 64 and len 60, adding 10 bytes needs 71 with the NUL and doubles to 128; adding
		// 200 needs 261, more than the double, and gets just that.
		size_t cap = need + 1 > doubled ? need + 1 : doubled;
		char *d = (char *)hpool_realloc_size(b->mem_ctx, b->data, cap);
		// The old buffer stays in b->data, where vrx_filter_from_tree frees it.
		if (d == nullptr) {
			b->failed = true;
			return;
		}
		b->data = d;
		b->cap = cap;
	}
	memcpy(b->data + b->len, s, n);
	b->len += n;
	b->data[b->len] = '\0';
}

void put(struct text_buf *b, const char *s)
{
	put(b, s, strlen(s));
}

void put_value(struct text_buf *b, const struct vrx_val &v)
{
	if (b->failed)
		return;
	char *enc = vrx_binary_encode(b->mem_ctx, v);
	if (enc == nullptr) {
		b->failed = true;
		return;
	}
	put(b, enc);
	hpool_free(enc);
}

// Writes the tree in the form parse_filter reads, without blanks between children. A null node,
// too deep a level or an unknown operation fails the whole text.
void print_into(struct text_buf *b, const struct vrx_parse_tree *t, int depth)
{
	if (t == nullptr || depth > VRX_PARSE_TREE_MAX_DEPTH) {
		b->failed = true;
		return;
	}
	switch (t->operation) {
	case VRX_OP_AND:
	case VRX_OP_OR:
		put(b, t->operation == VRX_OP_AND ? "(&" : "(|");
		for (uint32_t i = 0; !b->failed && i < t->u.list.num_children; i++)
			print_into(b, t->u.list.children[i], depth + 1);
		put(b, ")");
		return;
	case VRX_OP_NOT:
		put(b, "(!");
		print_into(b, t->u.isnot.child, depth + 1);
		put(b, ")");
		return;
	case VRX_OP_EQUALITY:
	case VRX_OP_GREATER:
	case VRX_OP_LESS:
	case VRX_OP_APPROX:
		put(b, "(");
		// All four comparisons are read through u.equality, though parse_simple fills u.comparison
		// for three of them; the two must keep the same layout.
		put(b, t->u.equality.attr != nullptr ? t->u.equality.attr : "");
		put(b, t->operation == VRX_OP_EQUALITY  ? "="
		       : t->operation == VRX_OP_GREATER ? ">="
		       : t->operation == VRX_OP_LESS    ? "<="
		                                        : "~=");
		put_value(b, t->u.equality.value);
		put(b, ")");
		return;
	case VRX_OP_SUBSTRING:
		put(b, "(");
		put(b, t->u.substring.attr != nullptr ? t->u.substring.attr : "");
		put(b, t->u.substring.starts_with_wildcard ? "=*" : "=");
		for (unsigned i = 0; !b->failed && t->u.substring.chunks != nullptr && t->u.substring.chunks[i]; i++) {
			put_value(b, *t->u.substring.chunks[i]);
			// The star after a chunk stands for the gap before the next one or for the wildcard at
			// the end. "*a*b" prints "=*", "a", "*", "b", with no star after "b".
			if (t->u.substring.chunks[i + 1] != nullptr || t->u.substring.ends_with_wildcard)
				put(b, "*");
		}
		put(b, ")");
		return;
	case VRX_OP_PRESENT:
		put(b, "(");
		put(b, t->u.present.attr != nullptr ? t->u.present.attr : "");
		put(b, "=*)");
		return;
	case VRX_OP_EXTENDED:
		put(b, "(");
		put(b, t->u.extended.attr != nullptr ? t->u.extended.attr : "");
		if (t->u.extended.dn_attributes)
			put(b, ":dn");
		if (t->u.extended.rule_oid != nullptr) {
			put(b, ":");
			put(b, t->u.extended.rule_oid);
		}
		put(b, ":=");
		put_value(b, t->u.extended.value);
		put(b, ")");
		return;
	}
	b->failed = true;
}

// Visits a node before its children. The first nonzero result of cb ends the walk and is returned;
// -1 also means the tree was too deep.
int walk(struct vrx_parse_tree *t, int (*cb)(struct vrx_parse_tree *, void *), void *priv, int depth)
{
	if (depth > VRX_PARSE_TREE_MAX_DEPTH)
		return -1;
	if (t == nullptr)
		return 0;
	int r = cb(t, priv);
	if (r != 0)
		return r;
	switch (t->operation) {
	case VRX_OP_AND:
	case VRX_OP_OR:
		for (uint32_t i = 0; i < t->u.list.num_children; i++) {
			r = walk(t->u.list.children[i], cb, priv, depth + 1);
			if (r != 0)
				return r;
		}
		break;
	case VRX_OP_NOT:
		return walk(t->u.isnot.child, cb, priv, depth + 1);
	default:
		break;
	}
	return 0;
}

struct replace_ctx {
	const char *attr;
	const char *replace;
};

int replace_cb(struct vrx_parse_tree *t, void *p)
{
	auto *rc = (struct replace_ctx *)p;
	switch (t->operation) {
	case VRX_OP_EQUALITY:
	case VRX_OP_GREATER:
	case VRX_OP_LESS:
	case VRX_OP_APPROX:
	case VRX_OP_SUBSTRING:
	case VRX_OP_PRESENT:
	case VRX_OP_EXTENDED:
		// attr is the first field of each of these members.
		if (t->u.equality.attr != nullptr && strcasecmp(t->u.equality.attr, rc->attr) == 0)
			t->u.equality.attr = rc->replace;
		break;
	default:
		break;
	}
	// Returning 0 keeps the walk going, so every match is replaced and a negative result in
	// vrx_parse_tree_attr_replace can come only from the depth limit. Nodes visited before that
	// limit keep their new name.
	return 0;
}

// Copies the nodes and child arrays but not the strings, values or chunks, which stay shared. The
// original must outlive the copy. Attribute pointers can be replaced in the copy without touching
// the original.
struct vrx_parse_tree *copy_shallow(void *mem_ctx, const struct vrx_parse_tree *ot, int depth)
{
	if (ot == nullptr || depth > VRX_PARSE_TREE_MAX_DEPTH)
		return nullptr;
	auto *nt = hpool_new(mem_ctx, struct vrx_parse_tree);
	if (nt == nullptr)
		return nullptr;
	*nt = *ot;
	switch (ot->operation) {
	case VRX_OP_AND:
	case VRX_OP_OR:
		// Cleared first, as the struct copy left it pointing at the original's array.
		nt->u.list.children = nullptr;
		if (ot->u.list.num_children > 0) {
			nt->u.list.children = hpool_array(nt, struct vrx_parse_tree *, ot->u.list.num_children);
			if (nt->u.list.children == nullptr)
				goto failed;
			for (uint32_t i = 0; i < ot->u.list.num_children; i++) {
				nt->u.list.children[i] =
				        copy_shallow(nt->u.list.children, ot->u.list.children[i], depth + 1);
				if (nt->u.list.children[i] == nullptr)
					goto failed;
			}
		}
		break;
	case VRX_OP_NOT:
		nt->u.isnot.child = copy_shallow(nt, ot->u.isnot.child, depth + 1);
		if (nt->u.isnot.child == nullptr)
			goto failed;
		break;
	default:
		break;
	}
	return nt;
failed:
	hpool_free(nt);
	return nullptr;
}

} // namespace

char *vrx_filter_from_tree(void *mem_ctx, const struct vrx_parse_tree *tree) noexcept
{
	struct text_buf b = {mem_ctx, nullptr, 0, 0, false};
	print_into(&b, tree, 1);
	if (b.failed) {
		hpool_free(b.data);
		return nullptr;
	}
	// put keeps the text within UINT32_MAX bytes
	KORVI_BOUND(b.len <= UINT32_MAX);
	// Gives back the unused end of the doubled buffer. If that fails, the larger buffer is still a
	// good result.
	char *shrunk = (char *)hpool_realloc_size(mem_ctx, b.data, b.len + 1);
	return shrunk != nullptr ? shrunk : b.data;
}

int vrx_parse_tree_walk(struct vrx_parse_tree *tree, int (*callback)(struct vrx_parse_tree *tree, void *),
                        void *private_context) noexcept
{
	if (tree == nullptr || callback == nullptr)
		return 0;
	return walk(tree, callback, private_context, 1);
}

int vrx_parse_tree_attr_replace(struct vrx_parse_tree *tree, const char *attr, const char *replace) noexcept
{
	if (tree == nullptr || attr == nullptr)
		return 0;
	// The nodes will hold the replace pointer itself, not a copy, so that string must live as long
	// as the tree.
	struct replace_ctx rc = {attr, replace};
	return walk(tree, replace_cb, &rc, 1) < 0 ? -1 : 0;
}

struct vrx_parse_tree *vrx_parse_tree_copy_shallow(void *mem_ctx, const struct vrx_parse_tree *ot) noexcept
{
	return copy_shallow(mem_ctx, ot, 1);
}
