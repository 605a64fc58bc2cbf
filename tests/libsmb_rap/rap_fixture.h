// The scripted LANMAN peer of the RAP tests: each request's transaction
// fields are recorded and answered with the next scripted reply, and the
// byte builders of request and reply blocks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libsmb/clirap_internal.h"
#include "libsmb_file/scripted_server.h"

namespace korvi::libsmb::test {

using korvi::smb::test::smb1_reply;

inline uint16_t le16(const uint8_t *p)
{
	return uint16_t(p[0] | p[1] << 8);
}
inline uint16_t word(const bytes &pdu, size_t i)
{
	return le16(pdu.data() + 33 + 2 * i);
}

struct trans_req {
	std::string pipe;
	bytes param, data;
	uint16_t max_param = 0, max_data = 0;
};

inline trans_req parse_trans(const bytes &pdu)
{
	trans_req t;
	EXPECT_EQ(pdu[4], 0x25);
	t.max_param = word(pdu, 2);
	t.max_data = word(pdu, 3);
	size_t pc = word(pdu, 9), po = word(pdu, 10), dc = word(pdu, 11), dof = word(pdu, 12);
	size_t wct = pdu[32];
	size_t at = 33 + 2 * wct + 2;
	if (le16(pdu.data() + 10) & 0x8000) {
		at += at & 1; // UTF-16 strings are aligned to the header
		for (; at + 1 < pdu.size() && (pdu[at] | pdu[at + 1]); at += 2)
			t.pipe.push_back(char(pdu[at]));
	} else {
		t.pipe = reinterpret_cast<const char *>(pdu.data() + at);
	}
	t.param.assign(pdu.begin() + long(po), pdu.begin() + long(po + pc));
	if (dc > 0)
		t.data.assign(pdu.begin() + long(dof), pdu.begin() + long(dof + dc));
	return t;
}

inline bytes trans_reply(const bytes &req, const bytes &params, const bytes &data)
{
	bytes words(20, 0);
	const size_t start = 32 + 1 + 20 + 2;
	put16(words, 0, uint16_t(params.size()));
	put16(words, 2, uint16_t(data.size()));
	put16(words, 6, uint16_t(params.size()));
	put16(words, 8, uint16_t(start));
	put16(words, 12, uint16_t(data.size()));
	put16(words, 14, uint16_t(start + params.size()));
	bytes area = params;
	area.insert(area.end(), data.begin(), data.end());
	bytes pdu = smb1_reply(0x25, le16(req.data() + 30), 0, true, {{words, area}});
	put16(pdu, 10, 0xC000);
	return pdu;
}

inline bytes rparams(uint16_t status, uint16_t conv, uint16_t count, uint16_t avail = 0)
{
	bytes p(8, 0);
	put16(p, 0, status);
	put16(p, 2, conv);
	put16(p, 4, count);
	put16(p, 6, avail);
	return p;
}

inline bytes header(uint16_t op, const char *pd, const char *dd)
{
	bytes b{uint8_t(op & 0xFF), uint8_t(op >> 8)};
	b.insert(b.end(), pd, pd + strlen(pd) + 1);
	b.insert(b.end(), dd, dd + strlen(dd) + 1);
	return b;
}

inline void add(bytes &b, const bytes &more)
{
	b.insert(b.end(), more.begin(), more.end());
}

inline bytes fixed(const std::string &s, size_t width)
{
	bytes b(width, 0);
	memcpy(b.data(), s.data(), std::min(s.size(), width));
	return b;
}

// A fixture of one scripted exchange per call: every request is answered
// with the next reply from the list.
struct rap_fixture {
	CliHarness h;
	std::vector<std::pair<bytes, bytes>> replies;
	std::vector<trans_req> seen;
	size_t next = 0;
	std::unique_ptr<scripted_server> srv;

	explicit rap_fixture(std::vector<std::pair<bytes, bytes>> r) : replies(std::move(r))
	{
		h.as_nt1(0x40 | 0x10 | 0x4);
		srv = std::make_unique<scripted_server>(h.peer_fd, [this](const bytes &req) -> std::vector<bytes> {
			seen.push_back(parse_trans(req));
			if (next >= replies.size())
				return {};
			auto &[p, d] = replies[next++];
			return {trans_reply(req, p, d)};
		});
	}
	~rap_fixture() { srv.reset(); }
};


} // namespace korvi::libsmb::test
