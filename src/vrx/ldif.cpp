// LDIF: reading records (with continuation lines, comments, base64 and file
// references) and writing them (folded, base64 where needed, and a
// redacted form for traces).
#include <algorithm>
#include <climits>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <korvi/hpool.h>

#include "os/narrow.h"

#include "vrx/vrx_private.h"
#include "os/enum_range.h"

using namespace korvi::vrx;

namespace {

struct changetype_name {
	const char *name;
	enum vrx_changetype type;
};

constexpr changetype_name changetypes[] = {{"add", VRX_CHANGETYPE_ADD},
                                           {"delete", VRX_CHANGETYPE_DELETE},
                                           {"modify", VRX_CHANGETYPE_MODIFY},
                                           {"modrdn", VRX_CHANGETYPE_MODRDN},
                                           {"moddn", VRX_CHANGETYPE_MODRDN}};

char *next_record(void *mem_ctx, vrx_ldif_fgetc_fn fgetc_fn, void *private_data)
{
	size_t size = 0, len = 0;
	char *buf = nullptr;
	bool in_comment = false;
	// A comment may be folded like any line: a space right after its line
	// end carries the comment on.
	bool comment_ended = false;
	int c;
	while ((c = fgetc_fn(private_data)) != -1) {
		if (comment_ended) {
			comment_ended = false;
			if (c == ' ') {
				in_comment = true;
				continue;
			}
		}
		if (in_comment) {
			if (c == '\n') {
				in_comment = false;
				comment_ended = true;
			}
			continue;
		}
		// A CR before a line feed is part of the line end (files written
		// with CRLF); a value that holds a CR travels in base64.
		if (c == '\n' && len > 0 && buf[len - 1] == '\r')
			len--;
		if (c == '#' && (len == 0 || buf[len - 1] == '\n')) {
			in_comment = true;
			continue;
		}
		if (c == ' ' && len > 1 && buf[len - 1] == '\n') {
			len--;
			continue;
		}
		if (c == '\n' && len > 0 && buf[len - 1] == '\n') {
			buf[len - 1] = '\0';
			return buf;
		}
		if (c == '\n' && len == 0)
			continue;
		if (len + 2 > size) {
			// the size of an allocation made here
			KORVI_BOUND(size <= UINT32_MAX);
			char *b = static_cast<char *>(_hpool_realloc(mem_ctx, buf, size + 1024, "char"));
			if (b == nullptr) {
				hpool_free(buf);
				errno = ENOMEM;
				return nullptr;
			}
			buf = b;
			size += 1024;
		}
		buf[len++] = (char)(unsigned char)(c & 0xff);
	}
	if (buf != nullptr)
		buf[len] = '\0';
	return buf;
}

// Reads a referenced file whole. Only regular files: a FIFO or a device
// could block or never end, and the bytes read must equal the size the file
// had when it was opened.
bool read_file_ref(void *mem_ctx, const char *path, struct vrx_val *out)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (fd == -1)
		return false;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > (off_t)UINT32_MAX - 1) {
		close(fd);
		return false;
	}
	size_t size = (size_t)st.st_size;
	auto *data = static_cast<uint8_t *>(_hpool_array(mem_ctx, 1, size + 1, "uint8_t"));
	if (data == nullptr) {
		close(fd);
		return false;
	}
	size_t got = 0;
	while (got < size) {
		ssize_t n = read(fd, data + got, size - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	char extra;
	bool longer = got == size && read(fd, &extra, 1) > 0;
	close(fd);
	if (got != size || longer) {
		hpool_free(data);
		return false;
	}
	data[size] = 0;
	out->data = data;
	out->length = (uint32_t)size;
	return true;
}

enum class line_result {
	ok,
	none,
	bad,
	no_colon
};

// One line at *s: attribute name and value, split in place.
line_result next_line(void *mem_ctx, char **s, char **attr, struct vrx_val *value)
{
	char *p = *s;
	if (p == nullptr || *p == '\0')
		return line_result::none;
	if (p[0] == '-' && p[1] == '\n') {
		*attr = const_cast<char *>("-");
		value->data = reinterpret_cast<uint8_t *>(p + 1);
		value->length = 0;
		*s = p + 2;
		return line_result::ok;
	}
	if (p[0] == '-' && p[1] == '\0') {
		*attr = const_cast<char *>("-");
		value->length = 0;
		value->data = reinterpret_cast<uint8_t *>(p + 1);
		*s = p + 1;
		return line_result::ok;
	}
	// The colon must be on this line: a line without one would otherwise
	// take the next line's name into its own ("objectClass top\ncn"), an
	// element name that nothing can read back.
	char *colon = p + strcspn(p, ":\n");
	if (*colon != ':')
		return line_result::no_colon;
	*colon = '\0';
	*attr = p;
	char *v = colon + 1;
	bool b64 = false, file = false;
	if (*v == ':') {
		b64 = true;
		v++;
	}
	if (*v == '<') {
		file = true;
		v++;
	}
	while (*v == ' ' || *v == '\t')
		v++;
	char *nl = strchr(v, '\n');
	if (nl != nullptr) {
		*nl = '\0';
		*s = nl + 1;
	} else {
		*s = v + strlen(v);
	}
	value->data = reinterpret_cast<uint8_t *>(v);
	if (!korvi::narrow_to(strlen(v), &value->length))
		return line_result::bad;
	if (b64) {
		int n = vrx_base64_decode(v);
		if (n < 0)
			return line_result::bad;
		value->length = (uint32_t)n;
	}
	if (file) {
		if (strncmp(v, "file://", 7) != 0 || !read_file_ref(mem_ctx, v + 7, value))
			return line_result::bad;
	}
	return line_result::ok;
}

// "version: 1", which LDIF files may open with.
bool is_version_line(const char *attr, const struct vrx_val *value)
{
	return strcasecmp(attr, "version") == 0 && value->length == 1 && value->data[0] == '1';
}

int fgetc_string(void *private_data)
{
	auto **s = static_cast<const char **>(private_data);
	if (**s == '\0')
		return -1;
	return (unsigned char)*(*s)++;
}

struct file_src {
	struct vrx_ldif_file_state *state;
};

int fgetc_file(void *private_data)
{
	auto *st = static_cast<struct vrx_ldif_file_state *>(private_data);
	int c = fgetc(st->f);
	if (c == '\n')
		st->line_count++;
	return c == EOF ? -1 : c;
}

// The output grows geometrically and keeps its own length: the writer emits
// a folded value one character at a time, so measuring or reallocating the
// whole string per piece would make a long value quadratic.
struct string_out {
	void *mem_ctx;
	char *s;
	size_t len;
	size_t cap;
};

int printf_string(void *private_data, const char *fmt, ...) KORVI_PRINTF(2, 3);
int printf_string(void *private_data, const char *fmt, ...)
{
	auto *o = static_cast<struct string_out *>(private_data);
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(o->s + o->len, o->cap - o->len, fmt, ap);
	va_end(ap);
	if (n < 0)
		return -1;
	if ((size_t)n >= o->cap - o->len) {
		size_t need = o->len + (size_t)n + 1;
		size_t cap = o->cap * 2 > need ? o->cap * 2 : need;
		auto *grown = static_cast<char *>(_hpool_realloc(o->mem_ctx, o->s, cap, "char"));
		if (grown == nullptr)
			return -1;
		o->s = grown;
		o->cap = cap;
		va_start(ap, fmt);
		vsnprintf(o->s + o->len, o->cap - o->len, fmt, ap);
		va_end(ap);
	}
	o->len += (size_t)n;
	return n;
}

int printf_file(void *private_data, const char *fmt, ...) KORVI_PRINTF(2, 3);
int printf_file(void *private_data, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vfprintf(static_cast<FILE *>(private_data), fmt, ap);
	va_end(ap);
	return r;
}

// Only start modulo the line width matters, so callers may pass it reduced.
int fold(vrx_ldif_printf_fn pf, void *pd, const uint8_t *buf, size_t len, int start)
{
	int total = 0;
	for (size_t i = 0; i < len; i++) {
		int r = pf(pd, "%c", buf[i]);
		if (r < 0)
			return r;
		total += r;
		if (i + 1 < len && ((size_t)start + i) % 77 == 0 && i != 0) {
			r = pf(pd, "\n ");
			if (r < 0)
				return r;
			total += r;
		}
	}
	return total;
}

// A DN text that would not read back as itself on a "dn: " line: a line
// end inside it would start a line of its own, and a reader drops leading
// spaces and takes a leading ':' or '<' as a marker (RFC 2849 wants base64
// for a trailing space too). Other bytes, UTF-8 among them, stay plain, as
// they always were written.
bool dn_needs_base64(const char *dn)
{
	size_t len = strlen(dn);
	if (len == 0)
		return false;
	if (dn[0] == ' ' || dn[0] == ':' || dn[0] == '<' || dn[len - 1] == ' ')
		return true;
	return strpbrk(dn, "\r\n") != nullptr;
}

// The line names the reader takes as structure, in any record and at any
// place in it: a change type, a modification's start (both without regard
// to case) and the modification's end.
bool names_structure(const char *name)
{
	return strcasecmp(name, "changetype") == 0 || strcasecmp(name, "add") == 0 ||
	       strcasecmp(name, "delete") == 0 || strcasecmp(name, "replace") == 0 || strcmp(name, "-") == 0;
}

bool in_secret_list(struct vrx_context *vrx, const char *name)
{
	auto *list = static_cast<const char *const *>(vrx_get_opaque(vrx, "VRX_SECRET_ATTRIBUTE_LIST"));
	return list != nullptr && vrx_attr_in_list(list, name) != 0;
}

#define CHECK(expr)                      \
	do {                             \
		int r_ = (expr);         \
		if (r_ < 0) {            \
			hpool_free(tmp); \
			return r_;       \
		}                        \
		total += r_;             \
	} while (0)

int write_common(struct vrx_context *vrx, vrx_ldif_printf_fn pf, void *pd, const struct vrx_ldif *ldif, bool trace)
{
	if (vrx == nullptr || ldif == nullptr || ldif->msg == nullptr || !korvi::vrx::msg_shape_ok(ldif->msg))
		return -1;
	void *tmp = hpool_named_const(vrx, 0, "vrx_ldif_write");
	if (tmp == nullptr)
		return -1;
	int total = 0;
	const struct vrx_message *msg = ldif->msg;
	char *dn = vrx_dn_get_extended_linearized(tmp, msg->dn, 1);
	if (dn == nullptr) {
		hpool_free(tmp);
		return -1;
	}
	// A DN text the reader refuses (an unescaped '<' inside, say) would
	// read back as no record at all: refused here, as the names below are.
	// A DN text past INT_MAX (the encoder's length) is refused here too.
	const size_t dn_len = strlen(dn);
	if (dn_len > INT_MAX) {
		hpool_free(tmp);
		return -1;
	}
	struct vrx_val dn_text = {reinterpret_cast<uint8_t *>(dn), (uint32_t)dn_len};
	struct vrx_dn *check = vrx_dn_from_vrx_val(tmp, vrx, &dn_text);
	if (check == nullptr) {
		hpool_free(tmp);
		return -1;
	}
	if (!vrx_dn_validate(check)) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: Invalid dn '%s'", dn);
		hpool_free(tmp);
		return -1;
	}
	if (dn_needs_base64(dn)) {
		char *enc = vrx_base64_encode(tmp, dn, (int)dn_len);
		if (enc == nullptr) {
			hpool_free(tmp);
			return -1;
		}
		CHECK(pf(pd, "dn:: "));
		CHECK(fold(pf, pd, reinterpret_cast<const uint8_t *>(enc), strlen(enc), 5));
		CHECK(pf(pd, "\n"));
	} else {
		CHECK(pf(pd, "dn: %s\n", dn));
	}
	if (ldif->changetype != VRX_CHANGETYPE_NONE) {
		const char *name = nullptr;
		for (const auto &c : changetypes)
			if (c.type == ldif->changetype) {
				name = c.name;
				break;
			}
		if (name == nullptr) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: Invalid ldif changetype %d", ldif->changetype);
			hpool_free(tmp);
			return -1;
		}
		CHECK(pf(pd, "changetype: %s\n", name));
	}
	bool show_binary = (vrx_get_flags(vrx) & VRX_FLG_SHOW_BINARY) != 0;
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		if (el->name == nullptr) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: Invalid element name (NULL) at position %d", (int)i);
			hpool_free(tmp);
			return -1;
		}
		// A name has no base64 form: one that would end its line early,
		// join the line before, read as a comment or as the record's
		// structure (names may come from a peer's reply) is not written.
		if (el->name[0] == '\0' || el->name[0] == ' ' || el->name[0] == '#' ||
		    strpbrk(el->name, ":\r\n") != nullptr || names_structure(el->name)) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: Invalid element name at position %d", (int)i);
			hpool_free(tmp);
			return -1;
		}
		const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, el->name);
		if (ldif->changetype == VRX_CHANGETYPE_MODIFY) {
			switch (el->flags & VRX_FLAG_MOD_MASK) {
			case VRX_FLAG_MOD_ADD:
				pf(pd, "add: %s\n", el->name);
				break;
			case VRX_FLAG_MOD_DELETE:
				pf(pd, "delete: %s\n", el->name);
				break;
			case VRX_FLAG_MOD_REPLACE:
				pf(pd, "replace: %s\n", el->name);
				break;
			default:
				break;
			}
		}
		if (trace && in_secret_list(vrx, el->name)) {
			CHECK(pf(pd, "# %s::: REDACTED SECRET ATTRIBUTE\n", el->name));
			continue;
		}
		for (uint32_t j = 0; j < el->num_values; j++) {
			struct vrx_val v;
			bool force64 = false;
			if (a->syntax->ldif_write_fn(vrx, tmp, &el->values[j], &v) != 0) {
				v = el->values[j];
				force64 = true;
			}
			bool b64 = force64 || (!show_binary && ((a->flags & VRX_ATTR_FLAG_LDIF_BASE64) != 0 ||
			                                        vrx_should_b64_encode(vrx, &v) != 0));
			if (b64) {
				char *enc =
				        vrx_base64_encode(tmp, reinterpret_cast<const char *>(v.data), (int)v.length);
				if (enc == nullptr) {
					hpool_free(tmp);
					return -1;
				}
				CHECK(pf(pd, "%s:: ", el->name));
				CHECK(fold(pf, pd, reinterpret_cast<const uint8_t *>(enc), strlen(enc),
				           (int)(strlen(el->name) % 77) + 3));
				CHECK(pf(pd, "\n"));
			} else {
				CHECK(pf(pd, "%s: ", el->name));
				if (show_binary)
					CHECK(pf(pd, "%*.*s", (int)v.length, (int)v.length,
					         reinterpret_cast<const char *>(v.data)));
				else
					CHECK(fold(pf, pd, v.data, v.length, (int)(strlen(el->name) % 77) + 2));
				CHECK(pf(pd, "\n"));
			}
		}
		if (ldif->changetype == VRX_CHANGETYPE_MODIFY)
			pf(pd, "-\n");
	}
	CHECK(pf(pd, "\n"));
	hpool_free(tmp);
	return total;
}

char *write_string(struct vrx_context *vrx, void *mem_ctx, const struct vrx_ldif *ldif, bool trace)
{
	struct string_out o = {mem_ctx, nullptr, 0, 256};
	o.s = static_cast<char *>(hpool_named_const(mem_ctx, o.cap, "char"));
	if (o.s == nullptr)
		return nullptr;
	o.s[0] = '\0';
	if (write_common(vrx, printf_string, &o, ldif, trace) < 0) {
		hpool_free(o.s);
		return nullptr;
	}
	// Hand back a chunk of the string's own size, as the caller always got.
	// the text written into o.s
	KORVI_BOUND(o.len <= PTRDIFF_MAX);
	char *fitted = static_cast<char *>(_hpool_realloc(mem_ctx, o.s, o.len + 1, "char"));
	if (fitted == nullptr) {
		hpool_free(o.s);
		return nullptr;
	}
	return fitted;
}

// A record that cannot be read: logged, its reason in the context's error
// string, and NULL with errno EINVAL, which a caller tells from the end of
// the input (errno 0) even when the bad record is the input's last.
struct vrx_ldif *refuse(struct vrx_context *vrx, struct vrx_ldif *ldif, const char *fmt, ...) KORVI_PRINTF(3, 4);
struct vrx_ldif *refuse(struct vrx_context *vrx, struct vrx_ldif *ldif, const char *fmt, ...)
{
	// The arguments may point into the record's text, which goes with ldif.
	va_list ap;
	va_start(ap, fmt);
	va_list again;
	va_copy(again, ap);
	vrx_vdebug(vrx, VRX_DEBUG_ERROR, fmt, ap);
	char *text = hpool_vasprintf(nullptr, fmt, again);
	va_end(again);
	va_end(ap);
	if (text != nullptr)
		vrx_set_errstring(vrx, text);
	hpool_free(text);
	hpool_free(ldif);
	errno = EINVAL;
	return nullptr;
}

struct vrx_ldif *no_memory(struct vrx_ldif *ldif)
{
	hpool_free(ldif);
	errno = ENOMEM;
	return nullptr;
}

} // namespace

extern "C" {

struct vrx_ldif *vrx_ldif_read(struct vrx_context *vrx, vrx_ldif_fgetc_fn fgetc_fn, void *private_data) noexcept
{
	if (vrx == nullptr || fgetc_fn == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	errno = 0;
	auto *ldif = hpool_zero(vrx, struct vrx_ldif);
	if (ldif == nullptr)
		return no_memory(nullptr);
	ldif->msg = vrx_msg_new(ldif);
	struct vrx_message *msg = ldif->msg;
	if (msg == nullptr)
		return no_memory(ldif);
	char *pos = nullptr;
	char *attr = nullptr;
	struct vrx_val value;
	line_result lr;
	for (;;) {
		char *text = next_record(ldif, fgetc_fn, private_data);
		if (text == nullptr) {
			// next_record says ENOMEM when it ran out of memory; any
			// other NULL is the end of the input.
			if (errno != ENOMEM)
				errno = 0;
			hpool_free(ldif);
			return nullptr;
		}
		pos = text;
		lr = next_line(msg, &pos, &attr, &value);
		if (lr != line_result::ok || !is_version_line(attr, &value))
			break;
		// The file's version line, before its first dn or as a record of
		// its own: it says nothing about the records.
		if (*pos != '\0') {
			lr = next_line(msg, &pos, &attr, &value);
			break;
		}
		hpool_free(text);
	}
	if (lr == line_result::bad)
		return refuse(vrx, ldif, "Error: bad base64 value or file reference for attribute '%s'", attr);
	if (lr != line_result::ok || strcasecmp(attr, "dn") != 0)
		return refuse(vrx, ldif, "Error: First line of ldif must be a dn not '%s'",
		              lr == line_result::ok ? attr : "");
	msg->dn = vrx_dn_from_vrx_val(msg, vrx, &value);
	if (msg->dn == nullptr || !vrx_dn_validate(msg->dn))
		return refuse(vrx, ldif, "Error: Unable to parse dn '%s'", reinterpret_cast<char *>(value.data));
	int flags = 0;
	const char *prev = "dn";
	while ((lr = next_line(msg, &pos, &attr, &value)) == line_result::ok) {
		prev = attr;
		if (strcasecmp(attr, "changetype") == 0) {
			bool found = false;
			for (const auto &c : changetypes) {
				if (value.length == strlen(c.name) &&
				    strncasecmp(reinterpret_cast<char *>(value.data), c.name, value.length) == 0) {
					ldif->changetype = c.type;
					found = true;
					break;
				}
			}
			if (!found)
				vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: Bad ldif changetype '%s'",
				          reinterpret_cast<char *>(value.data));
			flags = 0;
			continue;
		}
		int mod = strcasecmp(attr, "add") == 0       ? VRX_FLAG_MOD_ADD
		          : strcasecmp(attr, "delete") == 0  ? VRX_FLAG_MOD_DELETE
		          : strcasecmp(attr, "replace") == 0 ? VRX_FLAG_MOD_REPLACE
		                                             : -1;
		if (mod != -1) {
			flags = mod;
			if (vrx_msg_add_empty(msg, reinterpret_cast<char *>(value.data), flags, nullptr) !=
			    VRX_SUCCESS)
				return no_memory(ldif);
			continue;
		}
		if (strcmp(attr, "-") == 0) {
			flags = 0;
			continue;
		}
		const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, attr);
		struct vrx_val stored;
		if (a->syntax->ldif_read_fn(vrx, msg, &value, &stored) != 0)
			return refuse(vrx, ldif, "Error: the value of attribute '%s' cannot be read", attr);
		struct vrx_message_element *last =
		        msg->num_elements > 0 ? &msg->elements[msg->num_elements - 1] : nullptr;
		if (last != nullptr && strcasecmp(last->name, attr) == 0 && (int)last->flags == flags) {
			if (stored.length == 0)
				return refuse(vrx, ldif, "Error: Attribute value cannot be empty for attribute '%s'",
				              attr);
			auto *vals = hpool_realloc_array(msg->elements, last->values, struct vrx_val,
			                                 (size_t)last->num_values + 1);
			if (vals == nullptr)
				return no_memory(ldif);
			vals[last->num_values++] = stored;
			last->values = vals;
		} else {
			struct vrx_message_element *el = nullptr;
			if (vrx_msg_add_empty(msg, attr, flags, &el) != VRX_SUCCESS)
				return no_memory(ldif);
			el->values = hpool_array(msg->elements, struct vrx_val, 1);
			if (el->values == nullptr)
				return no_memory(ldif);
			el->values[0] = stored;
			el->num_values = 1;
		}
	}
	// A value that does not decode, or a line that is no attribute, must
	// not leave a shortened entry that reads as whole.
	if (lr == line_result::bad)
		return refuse(vrx, ldif, "Error: bad base64 value or file reference for attribute '%s'", attr);
	if (lr == line_result::no_colon)
		return refuse(vrx, ldif, "Error: a line without ':' after attribute '%s'", prev);
	if (ldif->changetype == VRX_CHANGETYPE_MODRDN &&
	    vrx_ldif_parse_modrdn(vrx, ldif, ldif, nullptr, nullptr, nullptr, nullptr, nullptr) != VRX_SUCCESS) {
		hpool_free(ldif);
		errno = EINVAL;
		return nullptr;
	}
	return ldif;
}

void vrx_ldif_read_free(struct vrx_context *, struct vrx_ldif *msg) noexcept
{
	hpool_free(msg);
}

struct vrx_ldif *vrx_ldif_read_file_state(struct vrx_context *vrx, struct vrx_ldif_file_state *state) noexcept
{
	if (state == nullptr || state->f == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	struct vrx_ldif *ldif = vrx_ldif_read(vrx, fgetc_file, state);
	// fgetc ends a file that cannot be read as it ends one that is done.
	if (ldif == nullptr && errno == 0 && ferror(state->f))
		errno = EIO;
	return ldif;
}

struct vrx_ldif *vrx_ldif_read_file(struct vrx_context *vrx, FILE *f) noexcept
{
	struct vrx_ldif_file_state state = {f, 0};
	return vrx_ldif_read_file_state(vrx, &state);
}

struct vrx_ldif *vrx_ldif_read_string(struct vrx_context *vrx, const char **s) noexcept
{
	if (s == nullptr || *s == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	return vrx_ldif_read(vrx, fgetc_string, s);
}

int vrx_ldif_parse_modrdn(struct vrx_context *vrx, const struct vrx_ldif *ldif, void *mem_ctx,
                          struct vrx_dn **olddn_out, struct vrx_dn **newrdn_out, bool *deleteoldrdn_out,
                          struct vrx_dn **newsuperior_out, struct vrx_dn **newdn_out) noexcept
{
	if (vrx == nullptr || ldif == nullptr || ldif->msg == nullptr || !korvi::vrx::msg_shape_ok(ldif->msg))
		return VRX_ERR_OPERATIONS_ERROR;
	void *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		vrx_debug(vrx, VRX_DEBUG_FATAL, "Error: hpool_new() failed");
		return VRX_ERR_OPERATIONS_ERROR;
	}
	const struct vrx_message *msg = ldif->msg;
	auto fail = [&](int code) {
		hpool_free(tmp);
		return code;
	};
	if (ldif->changetype != VRX_CHANGETYPE_MODRDN) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: invalid changetype '%d'", ldif->changetype);
		return fail(VRX_ERR_OTHER);
	}
	if (msg->num_elements < 2) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: num_elements[%u] < 2", msg->num_elements);
		return fail(VRX_ERR_OTHER);
	}
	if (msg->num_elements > 3) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: num_elements[%u] > 3", msg->num_elements);
		return fail(VRX_ERR_OTHER);
	}
	static const char *const names[] = {"newrdn", "deleteoldrdn", "newsuperior"};
	for (unsigned i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		if (strcasecmp(el->name, names[i]) != 0) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: elements[%u].name[%s] != [%s]", i, el->name, names[i]);
			return fail(VRX_ERR_OTHER);
		}
		if (el->flags != 0) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: elements[%u].flags[0x%X} != [0x0]", i, el->flags);
			return fail(VRX_ERR_OTHER);
		}
		if (el->num_values != 1) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: elements[%u].num_values[%u] != 1", i, el->num_values);
			return fail(VRX_ERR_OTHER);
		}
	}
	struct vrx_dn *olddn = vrx_dn_copy(tmp, msg->dn);
	if (olddn == nullptr) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: failed to copy olddn '%s'", vrx_dn_get_linearized(msg->dn));
		return fail(VRX_ERR_OPERATIONS_ERROR);
	}
	struct vrx_dn *newrdn = vrx_dn_from_vrx_val(tmp, vrx, &msg->elements[0].values[0]);
	if (newrdn == nullptr || !vrx_dn_validate(newrdn)) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: Unable to parse dn '%s'",
		          reinterpret_cast<char *>(msg->elements[0].values[0].data));
		return fail(VRX_ERR_INVALID_DN_SYNTAX);
	}
	const struct vrx_val *del = &msg->elements[1].values[0];
	bool deleteoldrdn;
	if (vrx_val_string_cmp(del, "0") == 0) {
		deleteoldrdn = false;
	} else if (vrx_val_string_cmp(del, "1") == 0) {
		deleteoldrdn = true;
	} else {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: deleteoldrdn value invalid '%s' not '0'/'1'",
		          reinterpret_cast<char *>(del->data));
		return fail(VRX_ERR_INVALID_ATTRIBUTE_SYNTAX);
	}
	struct vrx_dn *newsuperior;
	if (msg->num_elements == 3) {
		newsuperior = vrx_dn_from_vrx_val(tmp, vrx, &msg->elements[2].values[0]);
		if (newsuperior == nullptr || !vrx_dn_validate(newsuperior)) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: Unable to parse dn '%s'",
			          reinterpret_cast<char *>(msg->elements[2].values[0].data));
			return fail(VRX_ERR_INVALID_DN_SYNTAX);
		}
	} else {
		newsuperior = vrx_dn_get_parent(tmp, msg->dn);
		if (newsuperior == nullptr) {
			vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: Unable to get parent dn '%s'",
			          vrx_dn_get_linearized(msg->dn));
			return fail(VRX_ERR_INVALID_DN_SYNTAX);
		}
	}
	struct vrx_dn *newdn = vrx_dn_copy(tmp, newrdn);
	if (newdn == nullptr) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: failed to copy newrdn '%s'", vrx_dn_get_linearized(newrdn));
		return fail(VRX_ERR_OPERATIONS_ERROR);
	}
	if (!vrx_dn_add_base(newdn, newsuperior)) {
		vrx_debug(vrx, VRX_DEBUG_ERROR, "Error: failed to base '%s' to newdn '%s'",
		          vrx_dn_get_linearized(newsuperior), vrx_dn_get_linearized(newdn));
		return fail(VRX_ERR_OPERATIONS_ERROR);
	}
	if (olddn_out != nullptr)
		*olddn_out = hpool_steal(mem_ctx, olddn);
	if (newrdn_out != nullptr)
		*newrdn_out = hpool_steal(mem_ctx, newrdn);
	if (deleteoldrdn_out != nullptr)
		*deleteoldrdn_out = deleteoldrdn;
	if (newsuperior_out != nullptr)
		*newsuperior_out = msg->num_elements == 3 ? hpool_steal(mem_ctx, newsuperior) : nullptr;
	if (newdn_out != nullptr)
		*newdn_out = hpool_steal(mem_ctx, newdn);
	hpool_free(tmp);
	return VRX_SUCCESS;
}

int vrx_ldif_write(struct vrx_context *vrx, vrx_ldif_printf_fn printf_fn, void *private_data,
                   const struct vrx_ldif *ldif) noexcept
{
	if (printf_fn == nullptr)
		return -1;
	return write_common(vrx, printf_fn, private_data, ldif, false);
}

int vrx_ldif_write_file(struct vrx_context *vrx, FILE *f, const struct vrx_ldif *ldif) noexcept
{
	if (f == nullptr)
		return -1;
	return write_common(vrx, printf_file, f, ldif, false);
}

void vrx_dump_results(struct vrx_context *vrx, struct vrx_result *result, FILE *f) noexcept
{
	if (result == nullptr || f == nullptr || (result->count > 0 && result->msgs == nullptr))
		return;
	for (uint32_t i = 0; i < result->count; i++) {
		struct vrx_ldif ldif = {VRX_CHANGETYPE_NONE, result->msgs[i]};
		fprintf(f, "# record %llu\n", (unsigned long long)i + 1);
		(void)vrx_ldif_write_file(vrx, f, &ldif);
	}
}

char *vrx_ldif_write_string(struct vrx_context *vrx, void *mem_ctx, const struct vrx_ldif *ldif) noexcept
{
	return write_string(vrx, mem_ctx, ldif, false);
}

char *vrx_ldif_write_redacted_trace_string(struct vrx_context *vrx, void *mem_ctx, const struct vrx_ldif *ldif) noexcept
{
	return write_string(vrx, mem_ctx, ldif, true);
}

char *vrx_ldif_message_string(struct vrx_context *vrx, void *mem_ctx, enum vrx_changetype changetype,
                              const struct vrx_message *msg) noexcept
{
	if (!korvi::enum_in(changetype, VRX_CHANGETYPE_NONE, VRX_CHANGETYPE_MODRDN)) {
		return nullptr;
	}
	struct vrx_ldif ldif = {changetype, const_cast<struct vrx_message *>(msg)};
	return write_string(vrx, mem_ctx, &ldif, false);
}

char *vrx_ldif_message_redacted_string(struct vrx_context *vrx, void *mem_ctx, enum vrx_changetype changetype,
                                       const struct vrx_message *msg) noexcept
{
	if (!korvi::enum_in(changetype, VRX_CHANGETYPE_NONE, VRX_CHANGETYPE_MODRDN)) {
		return nullptr;
	}
	struct vrx_ldif ldif = {changetype, const_cast<struct vrx_message *>(msg)};
	return write_string(vrx, mem_ctx, &ldif, true);
}

int vrx_should_b64_encode(struct vrx_context *, const struct vrx_val *val) noexcept
{
	if (val == nullptr || val->length == 0)
		return 0;
	if (val->data[0] == ' ' || val->data[0] == ':')
		return 1;
	for (uint32_t i = 0; i < val->length; i++)
		if (val->data[i] == '\n' || val->data[i] < 0x20 || val->data[i] > 0x7e)
			return 1;
	return 0;
}

} // extern "C"
