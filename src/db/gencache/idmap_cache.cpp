// SID <-> Unix id mappings as timed-cache entries, one per direction, with
// a shorter lifetime for answers that map to nothing.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <korvi/debug.h>
#include <korvi/gencache.h>
#include <korvi/idmap_cache.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_sid.h>

#include "hpool/hpool_internal.h"
#include "os/narrow.h"

namespace {

constexpr uint32_t no_id = UINT32_MAX;

// "IDMAP/SID2XID/<sid>" into key.
void sid2xid_key(char (&key)[FSTRING_LEN + 32], const struct dom_sid *sid)
{
	fstring sidstr;
	snprintf(key, sizeof(key), "IDMAP/SID2XID/%s", sid_to_fstring(sidstr, sid));
}

// "IDMAP/UID2SID/<id>" or "IDMAP/GID2SID/<id>" into key.
void id2sid_key(char (&key)[64], char kind, int id)
{
	char idstr[32];
	snprintf(idstr, sizeof(idstr), "%d", id);
	snprintf(key, sizeof(key), "IDMAP/%cID2SID/%s", kind, idstr);
}

// The value of a SID2XID entry: "<signed id>:<type letter>".
bool parse_sid2xid_value(const char *key, const char *value, struct unixid *id)
{
	DEBUG(10, ("Parsing value for key [%s]: value=[%s]\n", key, value));
	if (value[0] == '\0') {
		DEBUG(0, ("Failed to parse value for key [%s]: value is empty\n", key));
		return false;
	}
	char *endptr = nullptr;
	errno = 0;
	long long tmp_id = strtoll(value, &endptr, 10);
	if (endptr == value && tmp_id == 0) {
		DEBUG(0, ("Failed to parse value for key [%s]: value[%s] does not start with a number\n", key, value));
		return false;
	}
	DEBUG(10, ("Parsing value for key [%s]: id=[%llu], endptr=[%s]\n", key, (unsigned long long)tmp_id, endptr));
	// written as a signed 32-bit id ("%d"), so an id past 2^31 comes back
	// negative; anything outside both ranges is a damaged entry, not an id
	if (errno == ERANGE || tmp_id < INT32_MIN || tmp_id > UINT32_MAX) {
		DEBUG(0, ("FAILED to parse value for key [%s] (value=[%s]): id out of range\n", key, value));
		return false;
	}
	if (*endptr != ':') {
		DEBUG(0, ("FAILED to parse value for key [%s] (value=[%s]): colon missing after id=[%llu]\n", key,
		          value, (unsigned long long)tmp_id));
		return false;
	}
	++endptr;
	enum id_type type;
	switch (*endptr) {
	case 'U':
		type = ID_TYPE_UID;
		break;
	case 'G':
		type = ID_TYPE_GID;
		break;
	case 'B':
		type = ID_TYPE_BOTH;
		break;
	case 'N':
		type = ID_TYPE_NOT_SPECIFIED;
		break;
	case '\0':
		DEBUG(0,
		      ("FAILED to parse value for key [%s] (id=[%llu], endptr=[%s]): no type character after colon\n",
		       key, (unsigned long long)tmp_id, endptr));
		return false;
	default:
		DEBUG(0, ("FAILED to parse value for key [%s] (id=[%llu], endptr=[%s]): illegal type character '%c'\n",
		          key, (unsigned long long)tmp_id, endptr, *endptr));
		return false;
	}
	if (endptr[1] != '\0') {
		DEBUG(0,
		      ("FAILED to parse value for key [%s] (id=[%llu], endptr=[%s]): more than 1 type character after "
		       "colon\n",
		       key, (unsigned long long)tmp_id, endptr));
		return false;
	}
	id->id = korvi::low_bits<uint32_t>(tmp_id);
	id->type = type;
	return true;
}

struct id2sid_state {
	struct dom_sid *sid;
	bool *expired;
	bool ret;
};

void id2sid_parser(time_t timeout, DATA_BLOB blob, void *private_data)
{
	auto *state = (struct id2sid_state *)private_data;
	if (blob.length == 0 || blob.data[blob.length - 1] != '\0') {
		state->ret = false;
		return;
	}
	const char *value = (const char *)blob.data;
	if (value[0] == '-' || !string_to_sid(state->sid, value)) {
		// "-" is a cached "no SID"; a value that is no SID is not one.
		*state->sid = dom_sid{};
		state->ret = false;
		return;
	}
	*state->expired = time(nullptr) >= timeout;
	state->ret = true;
}

bool find_id2sid(char kind, int id, struct dom_sid *sid, bool *expired)
{
	char key[64];
	id2sid_key(key, kind, id);
	*sid = dom_sid{};
	bool dummy;
	struct id2sid_state state = {sid, expired ? expired : &dummy, false};
	if (!gencache_parse(key, id2sid_parser, &state)) {
		return false;
	}
	return state.ret;
}

bool del_by_id(char kind, int id)
{
	char key[64];
	id2sid_key(key, kind, id);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	char *sid_str = nullptr;
	if (!gencache_get(key, frame, &sid_str, nullptr)) {
		DEBUG(3, ("no entry: %s\n", key));
		hpool_free(frame);
		return false;
	}
	bool ret = true;
	if (sid_str[0] != '-') {
		char *sid_key = hpool_asprintf(frame, "IDMAP/SID2XID/%s", sid_str);
		if (sid_key == nullptr || !gencache_del(sid_key)) {
			DEBUG(2, ("failed to delete: %s\n", sid_key ? sid_key : sid_str));
			ret = false;
		} else {
			DEBUG(5, ("delete: %s\n", sid_key));
		}
	}
	if (!gencache_del(key)) {
		DEBUG(1, ("failed to delete: %s\n", key));
		ret = false;
	} else {
		DEBUG(5, ("delete: %s\n", key));
	}
	hpool_free(frame);
	return ret;
}

} // namespace

bool idmap_cache_find_sid2unixid(const struct dom_sid *sid, struct unixid *id, bool *expired) noexcept
{
	char key[FSTRING_LEN + 32];
	sid2xid_key(key, sid);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	char *value = nullptr;
	time_t timeout = 0;
	bool ret = gencache_get(key, frame, &value, &timeout);
	if (ret) {
		struct unixid tmp = {};
		ret = parse_sid2xid_value(key, value, &tmp);
		if (ret) {
			*id = tmp;
			if (expired != nullptr) {
				*expired = time(nullptr) >= timeout;
			}
		}
	}
	hpool_free(frame);
	return ret;
}

bool idmap_cache_find_sid2uid(const struct dom_sid *sid, uid_t *puid, bool *expired) noexcept
{
	struct unixid id;
	if (!idmap_cache_find_sid2unixid(sid, &id, expired)) {
		return false;
	}
	*puid = (id.type == ID_TYPE_UID || id.type == ID_TYPE_BOTH) ? (uid_t)id.id : (uid_t)-1;
	return true;
}

bool idmap_cache_find_sid2gid(const struct dom_sid *sid, gid_t *pgid, bool *expired) noexcept
{
	struct unixid id;
	if (!idmap_cache_find_sid2unixid(sid, &id, expired)) {
		return false;
	}
	*pgid = (id.type == ID_TYPE_GID || id.type == ID_TYPE_BOTH) ? (gid_t)id.id : (gid_t)-1;
	return true;
}

bool idmap_cache_find_uid2sid(uid_t uid, struct dom_sid *sid, bool *expired) noexcept
{
	return find_id2sid('U', (int)uid, sid, expired);
}

bool idmap_cache_find_gid2sid(gid_t gid, struct dom_sid *sid, bool *expired) noexcept
{
	return find_id2sid('G', (int)gid, sid, expired);
}

void idmap_cache_set_sid2unixid(const struct dom_sid *sid, struct unixid *unix_id) noexcept
{
	time_t now = time(nullptr);
	fstring sidstr;
	if (!is_null_sid(sid)) {
		char type;
		switch (unix_id->type) {
		case ID_TYPE_UID:
			type = 'U';
			break;
		case ID_TYPE_GID:
			type = 'G';
			break;
		case ID_TYPE_BOTH:
			type = 'B';
			break;
		case ID_TYPE_NOT_SPECIFIED:
			type = 'N';
			break;
		default:
			return;
		}
		char key[FSTRING_LEN + 32];
		sid2xid_key(key, sid);
		char value[32];
		snprintf(value, sizeof(value), "%d:%c", (int)unix_id->id, type);
		time_t timeout = now + (unix_id->id == no_id ? lp_idmap_negative_cache_time() : lp_idmap_cache_time());
		gencache_set(key, value, timeout);
	}
	if (unix_id->id == no_id) {
		return;
	}
	const char *value;
	time_t timeout;
	if (is_null_sid(sid)) {
		value = "-";
		timeout = now + lp_idmap_negative_cache_time();
	} else {
		value = sid_to_fstring(sidstr, sid);
		timeout = now + lp_idmap_cache_time();
	}
	char key[64];
	switch (unix_id->type) {
	case ID_TYPE_BOTH:
		id2sid_key(key, 'U', (int)unix_id->id);
		gencache_set(key, value, timeout);
		id2sid_key(key, 'G', (int)unix_id->id);
		gencache_set(key, value, timeout);
		break;
	case ID_TYPE_UID:
		id2sid_key(key, 'U', (int)unix_id->id);
		gencache_set(key, value, timeout);
		break;
	case ID_TYPE_GID:
		id2sid_key(key, 'G', (int)unix_id->id);
		gencache_set(key, value, timeout);
		break;
	default:
		break;
	}
}

bool idmap_cache_del_uid(uid_t uid) noexcept
{
	return del_by_id('U', (int)uid);
}

bool idmap_cache_del_gid(gid_t gid) noexcept
{
	return del_by_id('G', (int)gid);
}

bool idmap_cache_del_sid(const struct dom_sid *sid) noexcept
{
	struct unixid id;
	bool expired;
	if (!idmap_cache_find_sid2unixid(sid, &id, &expired)) {
		return false;
	}
	if (id.id != no_id) {
		switch (id.type) {
		case ID_TYPE_BOTH:
			idmap_cache_del_uid((uid_t)id.id);
			idmap_cache_del_gid((gid_t)id.id);
			break;
		case ID_TYPE_UID:
			idmap_cache_del_uid((uid_t)id.id);
			break;
		case ID_TYPE_GID:
			idmap_cache_del_gid((gid_t)id.id);
			break;
		default:
			break;
		}
	}
	char key[FSTRING_LEN + 32];
	sid2xid_key(key, sid);
	gencache_del(key);
	return true;
}
