// Windows wildcard matching. Both texts are decoded to codepoints first so
// that the matcher works on positions, not bytes. The per-wildcard memo
// records the earliest name position from which the rest of the pattern is
// known to fail, which keeps patterns with many wildcards polynomial.
#include <korvi/util_wildcard.h>

#include <korvi/charset.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr codepoint_t kStar = '*';
constexpr codepoint_t kQuestion = '?';
constexpr codepoint_t kLess = '<';    // DOS star: stops at the last dot
constexpr codepoint_t kGreater = '>'; // DOS question mark
constexpr codepoint_t kQuote = '"';   // DOS dot: a dot or the end of the name

constexpr long kUnset = -1;
constexpr int kLevelLanman2 = 4;
constexpr int kLevelNt1 = 5;

struct max_n {
	long predot = kUnset;
	long postdot = kUnset;
};

struct Matcher {
	std::vector<codepoint_t> pattern;
	std::vector<codepoint_t> name;
	std::vector<max_n> memo;
	long last_dot = kUnset;

	// nullable[p]: the pattern from p on can match nothing at the end of a
	// name. Precomputed because the memo's cut-offs ask it on every
	// return, which made a run of asterisks quadratic in its length.
	std::vector<bool> nullable;

	void compute_nullable()
	{
		nullable.assign(pattern.size() + 1, true);
		for (size_t p = pattern.size(); p-- > 0;) {
			codepoint_t c = pattern[p];
			nullable[p] = nullable[p + 1] && (c == kStar || c == kLess || c == kQuote || c == kGreater);
		}
	}

	int null_match(size_t p) const { return nullable[p] ? 0 : -1; }

	int core(size_t p, size_t n, size_t m)
	{
		const size_t nlen = name.size();
		while (p < pattern.size()) {
			codepoint_t c = pattern[p++];
			switch (c) {
			case kStar: {
				max_n &mn = memo[m];
				if (mn.predot != kUnset && static_cast<long>(n) >= mn.predot)
					return null_match(p);
				for (size_t i = n; i < nlen; i++)
					if (core(p, i, m + 1) == 0)
						return 0;
				if (mn.predot == kUnset || static_cast<long>(n) < mn.predot)
					mn.predot = static_cast<long>(n);
				return null_match(p);
			}
			case kLess: {
				max_n &mn = memo[m];
				long ln = static_cast<long>(n);
				if (mn.predot != kUnset && ln >= mn.predot)
					return null_match(p);
				if (mn.postdot != kUnset && ln >= mn.postdot && ln <= last_dot)
					return -1;
				for (size_t i = n; i < nlen; i++) {
					if (core(p, i, m + 1) == 0)
						return 0;
					if (static_cast<long>(i) == last_dot) {
						if (core(p, i + 1, m + 1) == 0)
							return 0;
						if (mn.postdot == kUnset || ln < mn.postdot)
							mn.postdot = ln;
						return -1;
					}
				}
				if (mn.predot == kUnset || ln < mn.predot)
					mn.predot = ln;
				return null_match(p);
			}
			case kQuestion:
				if (n >= nlen)
					return -1;
				n++;
				break;
			case kGreater:
				if (n < nlen && name[n] == '.') {
					if (n + 1 == nlen && null_match(p) == 0)
						return 0;
					break;
				}
				if (n >= nlen)
					return null_match(p);
				n++;
				break;
			case kQuote:
				if (n >= nlen && null_match(p) == 0)
					return 0;
				if (n >= nlen || name[n] != '.')
					return -1;
				n++;
				break;
			default:
				if (n >= nlen)
					return -1;
				if (c != name[n] && codepoint_cmpi(c, name[n]) != 0)
					return -1;
				n++;
				break;
			}
		}
		return n >= nlen ? 0 : -1;
	}
};

void decode(const char *s, std::vector<codepoint_t> *out)
{
	size_t len = strlen(s);
	while (len > 0) {
		size_t size = 1;
		codepoint_t c = next_codepoint(s, &size);
		if (size == 0 || size > len)
			size = 1;
		out->push_back(c);
		s += size;
		len -= size;
	}
}

// The DOS rules expressed with the DOS wildcards; each test looks at the
// next character as it was before rewriting.
std::string rewrite_dos(const char *pattern)
{
	std::string p(pattern);
	for (size_t i = 0; i < p.size(); i++) {
		char next = i + 1 < p.size() ? p[i + 1] : '\0';
		if (p[i] == '?')
			p[i] = '>';
		else if (p[i] == '.' && (next == '?' || next == '*' || next == '\0'))
			p[i] = '"';
		else if (p[i] == '*' && next == '.')
			p[i] = '<';
	}
	return p;
}

} // namespace

extern "C" int ms_fnmatch_protocol(const char *pattern, const char *string, int protocol) noexcept
{
	if (strcmp(string, "..") == 0)
		string = ".";
	if (strpbrk(pattern, "<>*?\"") == nullptr)
		return strcasecmp_m(pattern, string);

	try {
		if (protocol <= kLevelLanman2) {
			std::string p = rewrite_dos(pattern);
			return ms_fnmatch_protocol(p.c_str(), string, kLevelNt1);
		}
		Matcher m;
		decode(pattern, &m.pattern);
		decode(string, &m.name);
		size_t wildcards = 0;
		for (codepoint_t c : m.pattern)
			if (c == kStar || c == kLess)
				wildcards++;
		m.memo.resize(wildcards + 1);
		m.compute_nullable();
		for (size_t i = 0; i < m.name.size(); i++)
			if (m.name[i] == '.')
				m.last_dot = static_cast<long>(i);
		return m.core(0, 0, 0);
	} catch (const std::bad_alloc &) {
		return -1;
	}
}

extern "C" int gen_fnmatch(const char *pattern, const char *string) noexcept
{
	return ms_fnmatch_protocol(pattern, string, kLevelNt1);
}
