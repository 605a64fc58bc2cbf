// The accessor of every row, so that a walk can read each parameter the way
// callers do.
#pragma once

namespace korvi::param {

enum accessor_shape {
	A_NONE,
	A_GLOBAL,       // (context) / ()
	A_GLOBAL_COPY,  // (context, mem_ctx) / (mem_ctx)
	A_SHARE,        // (service, default) / (snum)
	A_SHARE_COPY,   // (service, default, mem_ctx) / (mem_ctx, snum)
	A_SHARE_PARAMS, // kx3 only: (const share_params *)
};

struct accessor_entry {
	int row;
	void *lpcfg;
	accessor_shape lpcfg_shape;
	void *lp;
	accessor_shape lp_shape;
};

extern const accessor_entry accessor_table[];

} // namespace korvi::param
