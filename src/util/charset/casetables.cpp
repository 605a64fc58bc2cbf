// Case mapping of single code points through two constant 64K tables.

#include "util/charset/charset_internal.h"
#include "util/casetables_data.h"

#include <array>
#include <cctype>
#include <clocale>
#include "os/wrap.h"

namespace korvi::charset {
namespace {

// Fills the table with the identity first and then overwrites just the listed pairs, so a code
// unit without a pair maps to itself.
template <size_t N>
constexpr std::array<uint16_t, 0x10000> make_table(const casedata::CasePair (&pairs)[N])
{
	std::array<uint16_t, 0x10000> t{};
	for (uint32_t i = 0; i < 0x10000; i++) {
		t[i] = (uint16_t)i;
	}
	for (const auto &p : pairs) {
		t[p.from] = p.to;
	}
	return t;
}

constexpr auto upcase_table = make_table(casedata::upper_pairs);
constexpr auto lowcase_table = make_table(casedata::lower_pairs);

} // namespace
} // namespace korvi::charset

using namespace korvi::charset;

KORVI_EXPORT void smb_init_locale(void) noexcept
{
	setlocale(LC_ALL, "");
}

KORVI_EXPORT codepoint_t toupper_m(codepoint_t val) noexcept
{
	// Below 128 the C library answers, under the current locale, and the table is not consulted.
	if (val < 128) {
		return (codepoint_t)toupper((int)val);
	}
	// The table ends at 0xFFFF; larger values come back unchanged instead of indexing past it.
	if (val >= 0x10000) {
		return val;
	}
	return upcase_table[val];
}

KORVI_EXPORT codepoint_t tolower_m(codepoint_t val) noexcept
{
	if (val < 128) {
		return (codepoint_t)tolower((int)val);
	}
	if (val >= 0x10000) {
		return val;
	}
	return lowcase_table[val];
}

KORVI_EXPORT bool islower_m(codepoint_t val) noexcept
{
	// Caseless characters, such as '5', are neither lower nor upper.
	return toupper_m(val) != val;
}

KORVI_EXPORT bool isupper_m(codepoint_t val) noexcept
{
	return tolower_m(val) != val;
}

KORVI_EXPORT int codepoint_cmpi(codepoint_t c1, codepoint_t c2) noexcept
{
	if (c1 == c2 || toupper_m(c1) == toupper_m(c2)) {
		return 0;
	}
	// Subtracts the values as passed, not upper-cased: 'a' against 'B' gives 97 - 66 = 31.
	return (int)korvi::wrap_sub(c1, c2);
}
