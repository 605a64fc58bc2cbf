// The smb.conf line parser and the stand-alone ini dictionary.
//
// The parser turns a byte stream into logical lines (comments dropped,
// continuation lines joined, white-space runs collapsed) and hands section
// headers and name = value pairs to the caller's callbacks; it knows nothing
// of parameters.

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <korvi/hpool.h>
#include <korvi/param.h>

#include "os/narrow.h"

namespace {

// Only ASCII white space counts: a byte of 0x80 or above is part of a name
// whatever the locale says.
bool is_space(int c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct line_buffer {
	char *buf = nullptr;
	size_t size = 0;
	size_t len = 0;
};

bool grow(line_buffer &lb)
{
	// lb.size bytes are already in memory.
	KORVI_BOUND(lb.size <= PTRDIFF_MAX);
	size_t n = lb.size * 2;
	char *p = static_cast<char *>(_hpool_realloc(nullptr, lb.buf, n, "tini line"));
	if (p == nullptr)
		return false;
	lb.buf = p;
	lb.size = n;
	return true;
}

// Reads one logical line into lb; 1 for a line, 0 at the end of input, -1
// when memory runs out.
int read_line(FILE *f, line_buffer &lb)
{
	int c;
	for (;;) {
		do {
			c = getc_unlocked(f);
		} while (c != EOF && is_space(c));
		if (c == EOF)
			return 0;
		if (c != '#' && c != ';')
			break;
		while ((c = getc_unlocked(f)) != EOF && c != '\n')
			;
		if (c == EOF)
			return 0;
	}
	lb.len = 0;
	for (; c != EOF; c = getc_unlocked(f)) {
		if (c == '\n') {
			if (lb.len >= 1 && lb.buf[lb.len - 1] == '\\') {
				lb.len -= 1;
				continue;
			}
			if (lb.len >= 2 && lb.buf[lb.len - 2] == '\\' && is_space((unsigned char)lb.buf[lb.len - 1])) {
				lb.len -= 2;
				continue;
			}
			break;
		}
		if (is_space(c) && lb.len > 0 && is_space((unsigned char)lb.buf[lb.len - 1]))
			continue;
		if (lb.len + 2 > lb.size && !grow(lb))
			return -1;
		lb.buf[lb.len++] = korvi::low_bits<char>(c);
	}
	lb.buf[lb.len] = '\0';
	return 1;
}

char *trim_one(char *s)
{
	if (is_space((unsigned char)*s))
		s++;
	size_t n = strlen(s);
	if (n > 0 && is_space((unsigned char)s[n - 1]))
		s[n - 1] = '\0';
	return s;
}

} // namespace

extern "C" {

KORVI_EXPORT bool tini_parse(FILE *f, bool (*sfunc)(const char *, void *),
                             bool (*pfunc)(const char *, const char *, void *), void *private_data) noexcept
{
	line_buffer lb;
	lb.size = 256;
	lb.buf = static_cast<char *>(hpool_size(nullptr, lb.size));
	if (lb.buf == nullptr)
		return false;
	bool ok = true;
	for (;;) {
		int r = read_line(f, lb);
		if (r <= 0) {
			ok = r == 0;
			break;
		}
		char *line = lb.buf;
		if (line[0] == '\0')
			continue;
		if (line[0] == '[') {
			char *end = strchr(line + 1, ']');
			if (end == nullptr) {
				ok = false;
				break;
			}
			*end = '\0';
			if (!sfunc(line + 1, private_data)) {
				ok = false;
				break;
			}
			continue;
		}
		char *eq = strchr(line, '=');
		if (eq == nullptr)
			continue;
		*eq = '\0';
		char *name = trim_one(line);
		char *value = trim_one(eq + 1);
		if (name[0] == '\0') {
			ok = false;
			break;
		}
		if (!pfunc(name, value, private_data)) {
			ok = false;
			break;
		}
	}
	hpool_free(lb.buf);
	return ok;
}

KORVI_EXPORT bool pm_process(const char *fileName, bool (*sfunc)(const char *, void *),
                             bool (*pfunc)(const char *, const char *, void *), void *userdata) noexcept
{
	if (fileName == nullptr)
		return false;
	FILE *f = fopen(fileName, "r");
	if (f == nullptr)
		return false;
	bool ret = tini_parse(f, sfunc, pfunc, userdata);
	fclose(f);
	return ret;
}

} // extern "C"

// ---- the dictionary ----

struct tini_entry {
	tini_entry *next;
	char *key;
	char *value;
};

struct tini_section {
	tini_section *next;
	tini_entry *entry_list;
	char *name;
};

struct tiniparser_dictionary {
	tini_section *section_list;
};

namespace {

bool dict_section(const char *name, void *private_data)
{
	auto *d = static_cast<tiniparser_dictionary *>(private_data);
	if (name == nullptr || strchr(name, ':') != nullptr)
		return false;
	tini_section **pp = &d->section_list;
	for (tini_section *s = d->section_list; s != nullptr; pp = &s->next, s = s->next) {
		if (strcasecmp(s->name, name) == 0) {
			*pp = s->next;
			s->next = d->section_list;
			d->section_list = s;
			return true;
		}
	}
	auto *s = hpool_zero(d, tini_section);
	if (s == nullptr)
		return false;
	s->name = hpool_strdup(s, name);
	if (s->name == nullptr) {
		hpool_free(s);
		return false;
	}
	s->next = d->section_list;
	d->section_list = s;
	return true;
}

bool dict_param(const char *name, const char *value, void *private_data)
{
	auto *d = static_cast<tiniparser_dictionary *>(private_data);
	tini_section *s = d->section_list;
	if (s == nullptr || name == nullptr || value == nullptr)
		return false;
	for (tini_entry *e = s->entry_list; e != nullptr; e = e->next) {
		if (strcasecmp(e->key, name) == 0) {
			char *v = hpool_strdup(e, value);
			if (v == nullptr)
				return false;
			hpool_free(e->value);
			e->value = v;
			return true;
		}
	}
	auto *e = hpool_zero(s, tini_entry);
	if (e == nullptr)
		return false;
	e->key = hpool_strdup(e, name);
	e->value = hpool_strdup(e, value);
	if (e->key == nullptr || e->value == nullptr) {
		hpool_free(e);
		return false;
	}
	e->next = s->entry_list;
	s->entry_list = e;
	return true;
}

} // namespace

extern "C" {

KORVI_EXPORT void tiniparser_freedict(struct tiniparser_dictionary *d) noexcept
{
	hpool_free(d);
}

KORVI_EXPORT struct tiniparser_dictionary *tiniparser_load(const char *filename) noexcept
{
	if (filename == nullptr)
		return nullptr;
	FILE *f = fopen(filename, "r");
	if (f == nullptr)
		return nullptr;
	auto *d = hpool_zero(nullptr, tiniparser_dictionary);
	if (d == nullptr) {
		fclose(f);
		return nullptr;
	}
	bool ok = tini_parse(f, dict_section, dict_param, d);
	fclose(f);
	if (!ok) {
		tiniparser_freedict(d);
		return nullptr;
	}
	return d;
}

KORVI_EXPORT const char *tiniparser_getstring(struct tiniparser_dictionary *d, const char *key,
                                              const char *default_value) noexcept
{
	if (d == nullptr || key == nullptr)
		return default_value;
	const char *colon = strchr(key, ':');
	if (colon == nullptr || colon == key || colon[1] == '\0')
		return default_value;
	size_t slen = (size_t)(colon - key);
	for (tini_section *s = d->section_list; s != nullptr; s = s->next) {
		if (strlen(s->name) != slen || strncasecmp(s->name, key, slen) != 0)
			continue;
		for (tini_entry *e = s->entry_list; e != nullptr; e = e->next)
			if (strcasecmp(e->key, colon + 1) == 0)
				return e->value;
		return default_value;
	}
	return default_value;
}

KORVI_EXPORT bool tiniparser_getboolean(struct tiniparser_dictionary *d, const char *key, bool default_value) noexcept
{
	const char *v = tiniparser_getstring(d, key, nullptr);
	if (v == nullptr)
		return default_value;
	switch (v[0]) {
	case '1':
	case 'T':
	case 't':
	case 'Y':
	case 'y':
		return true;
	case '0':
	case 'F':
	case 'f':
	case 'N':
	case 'n':
		return false;
	default:
		return default_value;
	}
}

KORVI_EXPORT int tiniparser_getint(struct tiniparser_dictionary *d, const char *key, int default_value) noexcept
{
	const char *v = tiniparser_getstring(d, key, nullptr);
	if (v == nullptr)
		return default_value;
	// Out of range saturates, as strtol does at its own limits.
	return (int)std::clamp<long>(strtol(v, nullptr, 0), INT_MIN, INT_MAX);
}

} // extern "C"
