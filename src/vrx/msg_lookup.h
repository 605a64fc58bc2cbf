// Many lookups by name in one message, as a logon makes of the account's
// entry (dozens of names, half of them not stored): the elements are
// chained once by their folded first byte, so a lookup compares only the
// names that start alike instead of walking every element. A lookup gives
// what vrx_msg_find_element() gives, the first element of that name, as
// long as the message's elements are not changed meanwhile.
#pragma once

#include <cstdint>

#include <korvi/vrx.h>

#include "vrx/fold.h"
#include "vrx/name_chain.h"
#include "vrx/vrx_private.h"

namespace korvi::vrx {

// The value readers of vrx_msg_find_attr_as_*() for a value already found
// (NULL: none stored), with the same parse and defaults.
int val_as_int(const struct vrx_val *v, int default_value) noexcept;
unsigned int val_as_uint(const struct vrx_val *v, unsigned int default_value) noexcept;
int64_t val_as_int64(const struct vrx_val *v, int64_t default_value) noexcept;
uint64_t val_as_uint64(const struct vrx_val *v, uint64_t default_value) noexcept;
const char *val_as_string(const struct vrx_val *v, const char *default_value) noexcept;

class msg_lookup {
public:
	explicit msg_lookup(const struct vrx_message *m) noexcept : msg(m)
	{
		const unsigned n = m != nullptr ? elements_held(m) : 0;
		indexed = n <= MAX;
		if (indexed)
			chain.build(n, [m](unsigned i) { return m->elements[i].name; });
	}
	msg_lookup(const msg_lookup &) = delete;
	msg_lookup &operator=(const msg_lookup &) = delete;

	struct vrx_message_element *element(const char *name) const noexcept
	{
		if (!indexed)
			return vrx_msg_find_element(msg, name);
		unsigned i = chain.find(name, [this](unsigned k) { return msg->elements[k].name; });
		return i != chain.NONE ? &msg->elements[i] : nullptr;
	}
	// The first value, as vrx_msg_find_vrx_val() gives it.
	const struct vrx_val *val(const char *name) const noexcept
	{
		const struct vrx_message_element *el = element(name);
		return el != nullptr && values_held(el) > 0 ? &el->values[0] : nullptr;
	}
	int as_int(const char *name, int default_value) const noexcept { return val_as_int(val(name), default_value); }
	unsigned int as_uint(const char *name, unsigned int default_value) const noexcept
	{
		return val_as_uint(val(name), default_value);
	}
	int64_t as_int64(const char *name, int64_t default_value) const noexcept
	{
		return val_as_int64(val(name), default_value);
	}
	uint64_t as_uint64(const char *name, uint64_t default_value) const noexcept
	{
		return val_as_uint64(val(name), default_value);
	}
	const char *as_string(const char *name, const char *default_value) const noexcept
	{
		return val_as_string(val(name), default_value);
	}
	const struct vrx_message *message() const noexcept { return msg; }

private:
	static constexpr unsigned MAX = 255;
	const struct vrx_message *msg;
	bool indexed = false;
	name_chain<MAX> chain;
};

} // namespace korvi::vrx
