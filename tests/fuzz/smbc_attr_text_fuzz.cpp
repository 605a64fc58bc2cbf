// The texts an application hands to setxattr: the descriptor parser (numeric
// SIDs over a connection record that carries an LSA pipe but no transport),
// each parsed descriptor written back as getxattr text and parsed again, and
// the DOS attribute text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/rpc_client.h>
#include <korvi/gen/ndr_lsa.h>

#include "smbc/internal.h"
#include "smbc/sdtext_internal.h"

using namespace korvi::smbc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	// The name forms ("OWNER+:", "ACL+:") ask the LSA, which this pipe
	// without a transport cannot answer: keep to the numeric forms.
	for (auto &c : text)
		if (c == '+')
			c = '-';
	HPOOL_CTX *mem = hpool_init("fuzz");
	cli_state *cli = mem != nullptr ? hpool_zero(mem, cli_state) : nullptr;
	rpc_pipe_client *pipe = cli != nullptr ? hpool_zero(mem, rpc_pipe_client) : nullptr;
	if (pipe == nullptr) {
		hpool_free(mem);
		return 0;
	}
	pipe->abstract_syntax = ndr_table_lsarpc.syntax_id;
	cli->pipe_list = pipe;
	policy_handle pol = {};

	security_descriptor *sd = sec_desc_parse(mem, cli, &pol, 1, text.c_str());
	if (sd != nullptr) {
		acl_sort_unique(sd->dacl);
		sd_text_choice all;
		all.all_descriptor = true;
		xattr_text count;
		if (sd_write_text(&count, sd, all, cli, &pol)) {
			std::vector<char> buf(count.used + 1);
			xattr_text out;
			out.buf = buf.data();
			out.size = buf.size();
			if (!sd_write_text(&out, sd, all, cli, &pol) || out.used > count.used)
				__builtin_trap();
			// The text reads a revision in hexadecimal and writes it in
			// decimal, so only the revisions below 10 read back as they were
			// (100 and up are past the byte when read again).
			security_descriptor *again = sec_desc_parse(mem, cli, &pol, 1, buf.data());
			if (sd->revision < 10 && (again == nullptr || again->revision != sd->revision))
				__builtin_trap();
		}
	}

	smbc_context ctx = {};
	smbc_context_internal internal = {};
	internal.initialized = true;
	internal.full_time_names = size > 0 && (data[0] & 1) != 0;
	ctx.internal = &internal;
	DOS_ATTR_DESC dad = {};
	dos_attr_from_text(&ctx, &dad, nullptr, text.c_str());

	hpool_free(mem);
	return 0;
}
