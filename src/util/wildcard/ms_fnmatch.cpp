// Windows wildcard matching. Both texts are decoded to codepoints first so
// that the matcher works on positions, not bytes. The per-wildcard memo
// records the earliest name position from which the rest of the pattern is
// known to fail, which keeps patterns with many wildcards polynomial; the
// backtracking keeps its pending wildcards on the heap, so a deep pattern
// cannot exhaust the caller's stack.
#include <korvi/util_wildcard.h>

#include <korvi/charset.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include "os/narrow.h"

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
		for (size_t p = pattern.size(); p > 0;) {
			p--;
			codepoint_t c = pattern[p];
			nullable[p] = nullable[p + 1] && (c == kStar || c == kLess || c == kQuote || c == kGreater);
		}
	}

	int null_match(size_t p) const { return nullable[p] ? 0 : -1; }

	// least_len[p]: the fewest name characters the pattern from p on to
	// the next wildcard takes when it gets there ('>' may take none, every
	// other character one); kNoNextWildcard when no wildcard follows.
	// most_len[p]: the most it takes ('>' one at the most); next_less[p]:
	// whether that next wildcard is '<'.
	static constexpr size_t kNoNextWildcard = SIZE_MAX;
	std::vector<size_t> least_len;
	std::vector<size_t> most_len;
	std::vector<bool> next_less;

	void compute_least_len()
	{
		least_len.assign(pattern.size() + 1, kNoNextWildcard);
		most_len.assign(pattern.size() + 1, kNoNextWildcard);
		next_less.assign(pattern.size() + 1, false);
		size_t run = 0, greater = 0;
		bool next = false, less = false;
		for (size_t p = pattern.size(); p > 0;) {
			p--;
			codepoint_t c = pattern[p];
			if (c == kStar || c == kLess) {
				run = 0;
				greater = 0;
				next = true;
				less = c == kLess;
			} else if (c == kGreater) {
				greater++;
			} else {
				run++;
			}
			least_len[p] = next ? run : kNoNextWildcard;
			most_len[p] = next ? run + greater : kNoNextWildcard;
			next_less[p] = less;
		}
	}

	// One pending wildcard: the rest of the pattern (from p, wildcard index
	// m + 1) is being tried from name position i on.
	struct Frame {
		size_t p;
		size_t n;
		size_t m;
		size_t i;
		bool less;
		bool dot_retry; // the pending try is the one just past the last dot
	};

	// Every later try of this frame starts the rest at i or after, so it
	// reaches the next wildcard (if at all) at i + least_len or after. Once
	// that wildcard has failed from there, they all fail: a wildcard records
	// a failure only when it returned one, any success ends the whole match,
	// and so no part of the pattern up to there can match the empty rest of
	// a name either.
	bool rest_known_to_fail(const Frame &f) const
	{
		size_t len = least_len[f.p];
		if (len == kNoNextWildcard)
			return false;
		const max_n &next = memo[f.m + 1];
		return next.predot != kUnset && f.i + len >= static_cast<size_t>(next.predot);
	}

	// Tries of this frame that reach a '<' where that '<' has already
	// failed up to the last dot fail again: step over them in one go (a '<'
	// frame still stops at the last dot for its second try).
	void skip_known_failures(Frame &f) const
	{
		size_t len = least_len[f.p];
		if (len == kNoNextWildcard || !next_less[f.p] || last_dot == kUnset)
			return;
		const max_n &next = memo[f.m + 1];
		if (next.postdot == kUnset)
			return;
		size_t most = most_len[f.p];
		size_t dot = static_cast<size_t>(last_dot);
		if (f.i + len < static_cast<size_t>(next.postdot) || f.i + most > dot)
			return;
		size_t to = dot + 1 - most;
		if (f.less && f.i <= dot && to > dot)
			to = dot;
		if (to > f.i)
			f.i = to;
	}

	// The frame's next move, after the result of its last try (child) or,
	// on its first move, before any. True with *call_n: try the rest from
	// there. False with *result: the wildcard is decided.
	bool next_move(Frame &f, bool first, int child, int *result, size_t *call_n)
	{
		const size_t nlen = name.size();
		max_n &mn = memo[f.m];
		const long ln = static_cast<long>(f.n);
		if (!first && child == 0) {
			*result = 0;
			return false;
		}
		if (f.less && !first) {
			if (f.dot_retry) {
				if (mn.postdot == kUnset || ln < mn.postdot)
					mn.postdot = ln;
				*result = -1;
				return false;
			}
			if (static_cast<long>(f.i) == last_dot) {
				f.dot_retry = true;
				*call_n = f.i + 1;
				return true;
			}
		}
		if (!first)
			f.i++;
		if (f.i < nlen && rest_known_to_fail(f)) {
			// What the remaining tries would do, without making them.
			if (f.less && last_dot != kUnset && static_cast<long>(f.i) <= last_dot) {
				if (mn.postdot == kUnset || ln < mn.postdot)
					mn.postdot = ln;
				*result = -1;
				return false;
			}
			f.i = nlen;
		}
		if (f.i < nlen)
			skip_known_failures(f);
		if (f.i < nlen) {
			*call_n = f.i;
			return true;
		}
		if (mn.predot == kUnset || ln < mn.predot)
			mn.predot = ln;
		*result = null_match(f.p);
		return false;
	}

	// Runs the pattern from p against the name from n up to its end or its
	// next wildcard. False with *result when that decides the try; true
	// when a wildcard must be tried, with its frame pushed.
	bool run_stretch(size_t p, size_t n, size_t m, std::vector<Frame> *frames, int *result)
	{
		const size_t nlen = name.size();
		while (p < pattern.size()) {
			codepoint_t c = pattern[p++];
			switch (c) {
			case kStar: {
				const max_n &mn = memo[m];
				if (mn.predot != kUnset && static_cast<long>(n) >= mn.predot) {
					*result = null_match(p);
					return false;
				}
				frames->push_back(Frame{p, n, m, n, false, false});
				return true;
			}
			case kLess: {
				const max_n &mn = memo[m];
				long ln = static_cast<long>(n);
				if (mn.predot != kUnset && ln >= mn.predot) {
					*result = null_match(p);
					return false;
				}
				if (mn.postdot != kUnset && ln >= mn.postdot && ln <= last_dot) {
					*result = -1;
					return false;
				}
				frames->push_back(Frame{p, n, m, n, true, false});
				return true;
			}
			case kQuestion:
				if (n >= nlen) {
					*result = -1;
					return false;
				}
				n++;
				break;
			case kGreater:
				if (n < nlen && name[n] == '.') {
					if (n + 1 == nlen && null_match(p) == 0) {
						*result = 0;
						return false;
					}
					break;
				}
				if (n >= nlen) {
					*result = null_match(p);
					return false;
				}
				n++;
				break;
			case kQuote:
				if (n >= nlen && null_match(p) == 0) {
					*result = 0;
					return false;
				}
				if (n >= nlen || name[n] != '.') {
					*result = -1;
					return false;
				}
				n++;
				break;
			default:
				if (n >= nlen || (c != name[n] && codepoint_cmpi(c, name[n]) != 0)) {
					*result = -1;
					return false;
				}
				n++;
				break;
			}
		}
		*result = n >= nlen ? 0 : -1;
		return false;
	}

	// Backtracking over the wildcards with an explicit stack, so that the
	// depth of a pattern costs heap, not the caller's stack.
	int match()
	{
		std::vector<Frame> frames;
		size_t p = 0, n = 0, m = 0;
		int result = -1;
		for (;;) {
			bool first = run_stretch(p, n, m, &frames, &result);
			for (;;) {
				if (frames.empty())
					return result;
				Frame &f = frames.back();
				size_t call_n;
				if (next_move(f, first, result, &result, &call_n)) {
					p = f.p;
					n = call_n;
					m = f.m + 1;
					break;
				}
				frames.pop_back();
				first = false;
			}
		}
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
		KORVI_BOUND(wildcards <= PTRDIFF_MAX);
		m.memo.resize(wildcards + 1);
		m.compute_nullable();
		m.compute_least_len();
		for (size_t i = 0; i < m.name.size(); i++)
			if (m.name[i] == '.')
				m.last_dot = static_cast<long>(i);
		return m.match();
	} catch (const std::bad_alloc &) {
		return -1;
	}
}

extern "C" int gen_fnmatch(const char *pattern, const char *string) noexcept
{
	return ms_fnmatch_protocol(pattern, string, kLevelNt1);
}
