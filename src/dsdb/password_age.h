// The password-age rules of an account and the readings of its flags and
// times, read from its entry; the domain's minimum or maximum age is asked
// for only when a rule needs it. The exported readers search the domain
// object for it; a logon passes the values it read from the domain object
// once.
#pragma once

#include <korvi/debug.h>
#include <korvi/ds_flags.h>
#include <korvi/util_time.h>
#include <korvi/vrx.h>

#include <cstdint>

#include "vrx/msg_lookup.h"
#include "os/wrap.h"

namespace korvi::dsdb {

// The rules read an entry through either a message or a lookup made over it.
inline uint64_t entry_uint64(const struct vrx_message *msg, const char *attr, uint64_t d) noexcept
{
	return vrx_msg_find_attr_as_uint64(msg, attr, d);
}
inline int64_t entry_int64(const struct vrx_message *msg, const char *attr, int64_t d) noexcept
{
	return vrx_msg_find_attr_as_int64(msg, attr, d);
}
inline unsigned entry_uint(const struct vrx_message *msg, const char *attr, unsigned d) noexcept
{
	return vrx_msg_find_attr_as_uint(msg, attr, d);
}
inline uint64_t entry_uint64(const korvi::vrx::msg_lookup &e, const char *attr, uint64_t d) noexcept
{
	return e.as_uint64(attr, d);
}
inline int64_t entry_int64(const korvi::vrx::msg_lookup &e, const char *attr, int64_t d) noexcept
{
	return e.as_int64(attr, d);
}
inline unsigned entry_uint(const korvi::vrx::msg_lookup &e, const char *attr, unsigned d) noexcept
{
	return e.as_uint(attr, d);
}

inline const struct vrx_message *entry_message(const struct vrx_message *msg) noexcept
{
	return msg;
}
inline const struct vrx_message *entry_message(const korvi::vrx::msg_lookup &e) noexcept
{
	return e.message();
}

inline constexpr NTTIME password_age_never = 0x7FFFFFFFFFFFFFFFULL;

// A time where 0 stored reads as never (accountExpires, lastLogoff).
template <class Entry>
NTTIME time_or_never(const Entry &msg, const char *attr) noexcept
{
	NTTIME t = entry_uint64(msg, attr, 0);
	return t == 0 ? password_age_never : t;
}

// The flags of the computed control computed_attr; an entry without it is
// disabled, and the log says so.
template <class Entry>
uint32_t computed_acct_flags(const Entry &msg, const char *computed_attr) noexcept
{
	uint32_t computed = entry_uint(msg, computed_attr, 2);
	if (computed == 2) {
		const struct vrx_message *m = entry_message(msg);
		DEBUG(0, ("Attribute %s not found, disabling account %s!\n", computed_attr,
		          m->dn != nullptr ? vrx_dn_get_linearized(m->dn) : ""));
	}
	return ds_uf2acb(computed);
}

// The account's flags from userAccountControl and, when computed_attr names
// it, the computed control.
template <class Entry>
uint32_t acct_flags(const Entry &msg, const char *computed_attr) noexcept
{
	uint32_t flags = ds_uf2acb(entry_uint(msg, "userAccountControl", 0));
	if (computed_attr == nullptr)
		return flags;
	return flags | computed_acct_flags(msg, computed_attr);
}

// When the password may be changed: pwdLastSet (or attr) plus the domain's
// minimum age (min_age(), a negative interval); 0 for a password never set.
// The first form takes the value already read.
template <class MinAge>
NTTIME allow_password_change_after(uint64_t last, MinAge &&min_age) noexcept
{
	if (last == 0)
		return 0;
	return korvi::wrap_sub(last, (uint64_t)min_age());
}
template <class Entry, class MinAge>
NTTIME allow_password_change(const Entry &msg, const char *attr, MinAge &&min_age) noexcept
{
	return allow_password_change_after(entry_uint64(msg, attr, 0), min_age);
}

// When the password must be changed: never for an account that is not
// normal or whose password does not expire, 0 for one never set, else
// pwdLastSet plus the domain's maximum age (max_age()).
// The second form takes pwdLastSet and userAccountControl already read.
template <class MaxAge>
NTTIME force_password_change_of(int64_t last, uint32_t uac, MaxAge &&max_age) noexcept
{
	if ((uac & 0x00000200) == 0 || (uac & 0x00010000) != 0)
		return password_age_never;
	if (last == 0)
		return 0;
	if (last == -1)
		return password_age_never;
	int64_t age = max_age();
	if (age == 0 || age == INT64_MIN)
		return password_age_never;
	return (NTTIME)korvi::wrap_sub((uint64_t)last, (uint64_t)age);
}
template <class Entry, class MaxAge>
NTTIME force_password_change(const Entry &msg, MaxAge &&max_age) noexcept
{
	return force_password_change_of(entry_int64(msg, "pwdLastSet", 0), entry_uint(msg, "userAccountControl", 0),
	                                max_age);
}

} // namespace korvi::dsdb
