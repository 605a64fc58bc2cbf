// Request controls written as short texts ("paged_results:1:100") and the
// printed form of reply controls.
#include <cstdio>
#include <cstring>

#include <korvi/hpool.h>

#include "vrx/vrx_private.h"

using namespace korvi::vrx;

namespace {

// Also turns away the -1 that crit and rev start with, so a number sscanf never reached fails the
// same test as one out of range.
bool is_bool(int v)
{
	return v == 0 || v == 1;
}

// A base64 text decoded and copied under mem_ctx; false for text that is
// not base64 (a cookie that does not decode must not pass as an empty one).
bool decode_blob(void *mem_ctx, char *text, int *len, char **out)
{
	*len = 0;
	*out = nullptr;
	// No text means no blob: the caller gets a null pointer with length 0 and true, which is how
	// the optional cookie and context id fields may be left out.
	if (text[0] == '\0')
		return true;
	// Decoding happens in place, so the caller's buffer no longer holds the base64 text
	// afterwards. The result is shorter than its source (4 characters give at most 3 bytes), so
	// copying n + 1 bytes below stays inside the buffer.
	int n = vrx_base64_decode(text);
	if (n < 0)
		return false;
	*out = static_cast<char *>(_hpool_memdup(mem_ctx, text, (size_t)n + 1, "char"));
	if (*out == nullptr)
		return false;
	*len = n;
	return true;
}

// One control whose text carries nothing but the criticality flag. first_line is the opening line
// of its syntax error; the default case of parse_row appends the rest, which is the same for all
// of these.
struct crit_only {
	const char *name;
	const char *oid;
	const char *first_line;
};

// Names here must match those in rows character for character, colon included, because crit_row
// compares whole strings. A new crit_ entry in rows needs its partner here.
constexpr crit_only crit_only_controls[] = {
        {"bypassoperational:", VRX_CONTROL_BYPASS_OPERATIONAL_OID, "invalid bypassopreational control syntax\n"},
        {"relax:", VRX_CONTROL_RELAX_OID, "invalid relax control syntax\n"},
        {"recalculate_sd:", VRX_CONTROL_RECALCULATE_SD_OID, "invalid recalculate_sd control syntax\n"},
        {"domain_scope:", VRX_CONTROL_DOMAIN_SCOPE_OID, "invalid domain_scope control syntax\n"},
        {"notification:", VRX_CONTROL_NOTIFICATION_OID, "invalid notification control syntax\n"},
        {"tree_delete:", VRX_CONTROL_TREE_DELETE_OID, "invalid tree_delete control syntax\n"},
        {"show_deleted:", VRX_CONTROL_SHOW_DELETED_OID, "invalid show_deleted control syntax\n"},
        {"show_deactivated_link:", VRX_CONTROL_SHOW_DEACTIVATED_LINK_OID,
         "invalid show_deactivated_link control syntax\n"},
        {"show_recycled:", VRX_CONTROL_SHOW_RECYCLED_OID, "invalid show_recycled control syntax\n"},
        {"permissive_modify:", VRX_CONTROL_PERMISSIVE_MODIFY_OID, "invalid permissive_modify control syntax\n"},
        {"reveal_internals:", VRX_CONTROL_REVEAL_INTERNALS, "invalid reveal_internals control syntax\n"},
        {"rodc_join:", VRX_CONTROL_RODC_DCPROMO_OID, "invalid rodc_join control syntax\n"},
        {"provision:", VRX_CONTROL_PROVISION_OID, "invalid provision control syntax\n"},
};

// The rows in matching order; the crit-only ones sit between them.
enum class row {
	vlv,
	dirsync,
	dirsync_ex,
	asq,
	extended_dn,
	sd_flags,
	search_options,
	crit_bypass,
	crit_relax,
	crit_recalc,
	crit_domain,
	paged,
	server_sort,
	crit_notification,
	crit_tree_delete,
	crit_show_deleted,
	crit_show_deact,
	crit_show_recycled,
	crit_permissive,
	crit_reveal,
	local_oid,
	crit_rodc,
	crit_provision,
	verify_name,
	none
};

// Ties the prefix of a control text to the case of parse_row that reads what follows it.
struct row_name {
	const char *name;
	row r;
};

// Searched from the top, first match wins. Each name ends in its only colon, so none can be a
// prefix of another: "dirsync_ex:1:0:0" does not match "dirsync:", as the two differ at the eighth
// character.
constexpr row_name rows[] = {
        {"vlv:", row::vlv},
        {"dirsync:", row::dirsync},
        {"dirsync_ex:", row::dirsync_ex},
        {"asq:", row::asq},
        {"extended_dn:", row::extended_dn},
        {"sd_flags:", row::sd_flags},
        {"search_options:", row::search_options},
        {"bypassoperational:", row::crit_bypass},
        {"relax:", row::crit_relax},
        {"recalculate_sd:", row::crit_recalc},
        {"domain_scope:", row::crit_domain},
        {"paged_results:", row::paged},
        {"server_sort:", row::server_sort},
        {"notification:", row::crit_notification},
        {"tree_delete:", row::crit_tree_delete},
        {"show_deleted:", row::crit_show_deleted},
        {"show_deactivated_link:", row::crit_show_deact},
        {"show_recycled:", row::crit_show_recycled},
        {"permissive_modify:", row::crit_permissive},
        {"reveal_internals:", row::crit_reveal},
        {"local_oid:", row::local_oid},
        {"rodc_join:", row::crit_rodc},
        {"provision:", row::crit_provision},
        {"verify_name:", row::verify_name},
};

// Returns nullptr for a name not in the table. The default case of parse_row uses the result
// without a test, so it relies on both tables agreeing.
const crit_only *crit_row(const char *name)
{
	for (const auto &c : crit_only_controls)
		if (strcmp(c.name, name) == 0)
			return &c;
	return nullptr;
}

// Fills ctrl; false with *err set to the row's explanation (or nullptr
// when memory ran out).
bool parse_row(row r, const char *name, const char *p, struct vrx_control *ctrl, const char **err)
{
	// Neither 0 nor 1, so it cannot pass is_bool unless a scan has stored a real value.
	int crit = -1;
	*err = nullptr;
	// Each case sets *err to its syntax help before reading, and resets it to nullptr where an
	// allocation fails; the caller reads it only after a false return. Payloads are allocated
	// under ctrl and not freed on failure here, since the caller then frees ctrl.
	switch (r) {
	case row::vlv: {
		*err = "invalid vlv control syntax\n"
		       " syntax: crit(b):bc(n):ac(n):<os(n):cc(n)|attr(s)>[:ctxid(o)]\n"
		       "   note: b = boolean, n = number, s = string, o = b64 binary blob";
		int bc = 0, ac = 0, os = 0, cc = 0;
		char value[1024] = "", ctxid[1024] = "";
		// Tries the offset form first. "1:0:10:5:100" gives five numbers: critical, 0 before, 10
		// after, offset 5, count 100. "1:0:10:smith" stops after three, so the text is scanned
		// again with the fourth field as a string. A fourth field that is a number but has no
		// count after it, as in "1:0:10:5", is therefore taken as a value. The last field runs up
		// to a '$' or the end, so it may contain colons.
		int n = sscanf(p, "%d:%d:%d:%d:%d:%1023[^$]", &crit, &bc, &ac, &os, &cc, ctxid);
		bool by_value = false;
		if (n < 5) {
			ctxid[0] = '\0';
			n = sscanf(p, "%d:%d:%d:%1023[^:]:%1023[^$]", &crit, &bc, &ac, value, ctxid);
			by_value = true;
		}
		// Four fields are the least the value form needs; the offset form has already shown at
		// least five by this point. The context id is optional in both.
		if (n < 4 || !is_bool(crit))
			return false;
		auto *c = hpool_zero(ctrl, struct vrx_vlv_req_control);
		if (c == nullptr)
			return *err = nullptr, false;
		c->beforeCount = bc;
		c->afterCount = ac;
		if (by_value && value[0] != '\0') {
			// type tells which member of match is filled in: 1 for gtOrEq, 0 for byOffset. The two
			// must be set together.
			c->type = 1;
			c->match.gtOrEq.value = hpool_strdup(c, value);
			if (c->match.gtOrEq.value == nullptr)
				return *err = nullptr, false;
			c->match.gtOrEq.value_len = (int)strnlen(value, sizeof(value));
		} else {
			c->type = 0;
			c->match.byOffset.offset = os;
			c->match.byOffset.contentCount = cc;
		}
		// The blob is decoded into a char pointer because decode_blob is shared with the dirsync
		// cookie, then stored as bytes. Allocating it under c ties it to the control's payload.
		char *id = nullptr;
		if (!decode_blob(c, ctxid, &c->ctxid_len, &id))
			return false;
		c->contextId = reinterpret_cast<uint8_t *>(id);
		ctrl->oid = VRX_CONTROL_VLV_REQ_OID;
		ctrl->data = c;
		break;
	}
	case row::dirsync:
	case row::dirsync_ex: {
		*err = r == row::dirsync ? "invalid dirsync control syntax\n"
		                           " syntax: crit(b):flags(n):max_attrs(n)[:cookie(o)]\n"
		                           "   note: b = boolean, n = number, o = b64 binary blob"
		                         : "invalid dirsync_ex control syntax\n"
		                           " syntax: crit(b):flags(n):max_attrs(n)[:cookie(o)]\n"
		                           "   note: b = boolean, n = number, o = b64 binary blob";
		unsigned flags = 0;
		int max_attrs = 0;
		char cookie[1024] = "";
		// Three fields are enough; without a fourth, cookie stays empty and decode_blob stores a
		// null cookie of length 0.
		int n = sscanf(p, "%d:%u:%d:%1023[^$]", &crit, &flags, &max_attrs, cookie);
		if (n < 3 || !is_bool(crit) || max_attrs < 0)
			return false;
		auto *c = hpool_zero(ctrl, struct vrx_dirsync_control);
		if (c == nullptr)
			return *err = nullptr, false;
		// Scanned as unsigned so that values with the top bit set are accepted, but kept as int.
		// 2147483649 is stored as -2147483647, and vrx_control_to_string prints it in that signed
		// form.
		c->flags = (int)flags;
		// Zero is replaced by 0x0FFFFFFF, so "1:0:0" yields 268435455 while "1:0:50" keeps 50.
		// Negative counts were refused above.
		c->max_attributes = max_attrs == 0 ? 0x0FFFFFFF : max_attrs;
		if (!decode_blob(c, cookie, &c->cookie_len, &c->cookie))
			return false;
		// Both names share one payload type, so the OID is the only thing that tells the two
		// controls apart later on.
		ctrl->oid = r == row::dirsync ? VRX_CONTROL_DIRSYNC_OID : VRX_CONTROL_DIRSYNC_EX_OID;
		ctrl->data = c;
		break;
	}
	case row::asq: {
		*err = "invalid asq control syntax\n"
		       " syntax: crit(b):attr(s)\n"
		       "   note: b = boolean, s = string";
		char attr[256] = "";
		if (sscanf(p, "%d:%255[^$]", &crit, attr) != 2 || !is_bool(crit) || attr[0] == '\0')
			return false;
		auto *c = hpool_zero(ctrl, struct vrx_asq_control);
		if (c == nullptr || (c->source_attribute = hpool_strdup(c, attr)) == nullptr)
			return *err = nullptr, false;
		// The same struct serves request and reply: request and the attribute are set here, while
		// vrx_control_to_string prints result, which is still 0 in a freshly parsed control.
		c->request = 1;
		c->src_attr_len = (int)strnlen(attr, sizeof(attr));
		ctrl->oid = VRX_CONTROL_ASQ_OID;
		ctrl->data = c;
		break;
	}
	case row::extended_dn: {
		*err = "invalid extended_dn control syntax\n"
		       " syntax: crit(b)[:type(i)]\n"
		       "   note: b = boolean\n"
		       "         i = integer\n"
		       "   valid values are: 0 - hexadecimal representation\n"
		       "                     1 - normal string representation";
		int type = -1;
		// With a type, as in "1:0", the control gets a payload. With just "1" the second scan
		// accepts it and data stays null, so the control is known by its OID alone and prints back
		// in the local_oid form.
		if (sscanf(p, "%d:%d", &crit, &type) == 2 && is_bool(crit) && (type == 0 || type == 1)) {
			auto *c = hpool_zero(ctrl, struct vrx_extended_dn_control);
			if (c == nullptr)
				return *err = nullptr, false;
			c->type = type;
			ctrl->data = c;
		} else if (sscanf(p, "%d", &crit) != 1 || !is_bool(crit)) {
			return false;
		}
		ctrl->oid = VRX_CONTROL_EXTENDED_DN_OID;
		break;
	}
	case row::sd_flags:
	case row::search_options: {
		bool sd = r == row::sd_flags;
		*err = sd ? "invalid sd_flags control syntax\n"
		            " syntax: crit(b):secinfo_flags(n)\n"
		            "   note: b = boolean, n = number"
		          : "invalid search_options control syntax\n"
		            " syntax: crit(b):search_options(n)\n"
		            "   note: b = boolean, n = number";
		unsigned v = 0;
		// Only the low four bits may be set: "1:15" is accepted and "1:16" refused. A "-1" scanned
		// with %u becomes a huge value and is refused too.
		if (sscanf(p, "%d:%u", &crit, &v) != 2 || !is_bool(crit) || v > 0xF)
			return false;
		if (sd) {
			auto *c = hpool_zero(ctrl, struct vrx_sd_flags_control);
			if (c == nullptr)
				return *err = nullptr, false;
			c->secinfo_flags = v;
			ctrl->data = c;
			ctrl->oid = VRX_CONTROL_SD_FLAGS_OID;
		} else {
			auto *c = hpool_zero(ctrl, struct vrx_search_options_control);
			if (c == nullptr)
				return *err = nullptr, false;
			c->search_options = v;
			ctrl->data = c;
			ctrl->oid = VRX_CONTROL_SEARCH_OPTIONS_OID;
		}
		break;
	}
	case row::paged: {
		*err = "invalid paged_results control syntax\n"
		       " syntax: crit(b):size(n)\n"
		       "   note: b = boolean, n = number";
		int size = -1;
		// A size of 0 is accepted, a negative one is not. For "paged_results:1:100" the text here
		// is "1:100", giving crit 1 and size 100. The cookie keeps its zeroed state, as the syntax
		// has no field for it.
		if (sscanf(p, "%d:%d", &crit, &size) != 2 || !is_bool(crit) || size < 0)
			return false;
		auto *c = hpool_zero(ctrl, struct vrx_paged_control);
		if (c == nullptr)
			return *err = nullptr, false;
		c->size = size;
		ctrl->oid = VRX_CONTROL_PAGED_RESULTS_OID;
		ctrl->data = c;
		break;
	}
	case row::server_sort: {
		*err = "invalid server_sort control syntax\n"
		       " syntax: crit(b):rev(b):attr(s)[:rule(s)]\n"
		       "   note: b = boolean, s = string";
		int rev = -1;
		char attr[256] = "", rule[128] = "";
		// The rule is optional: "1:0:cn" gives n = 3 and "1:0:cn:rule1" gives n = 4. Both strings
		// stop at a colon, so neither can contain one.
		int n = sscanf(p, "%d:%d:%255[^:]:%127[^:]", &crit, &rev, attr, rule);
		if (n < 3 || !is_bool(crit) || !is_bool(rev) || attr[0] == '\0')
			return false;
		// The payload is an array of pointers, not a single struct: one sort key followed by a
		// null entry that hpool_zero_array has already cleared. Code reading data for this OID
		// must go through the array.
		auto **arr = hpool_zero_array(ctrl, struct vrx_server_sort_control *, 2);
		// A failed array allocation leaves c null as well, so the single test below covers both.
		auto *c = arr != nullptr ? hpool_zero(arr, struct vrx_server_sort_control) : nullptr;
		if (c == nullptr || (c->attributeName = hpool_strdup(c, attr)) == nullptr)
			return *err = nullptr, false;
		if (n == 4 && (c->orderingRule = hpool_strdup(c, rule)) == nullptr)
			return *err = nullptr, false;
		c->reverse = rev;
		arr[0] = c;
		ctrl->oid = VRX_CONTROL_SERVER_SORT_OID;
		ctrl->data = arr;
		break;
	}
	case row::local_oid: {
		*err = "invalid local_oid control syntax\n"
		       " syntax: oid(s):crit(b)\n"
		       "   note: b = boolean, s = string";
		char oid[256] = "";
		// Here the OID comes before the flag, the reverse of the other rows: "local_oid:1.2.3:1"
		// arrives as "1.2.3:1". It must not contain a colon, which ends the field.
		if (sscanf(p, "%255[^:]:%d", oid, &crit) != 2 || oid[0] == '\0' || !is_bool(crit))
			return false;
		// The scanned OID lives in a local buffer, so it has to be copied under ctrl. The other
		// rows point oid at a constant instead, so a control's oid must not be freed on its own.
		char *o = hpool_strdup(ctrl, oid);
		if (o == nullptr)
			return *err = nullptr, false;
		ctrl->oid = o;
		break;
	}
	case row::verify_name: {
		*err = "invalid verify_name control syntax\n"
		       " syntax: crit(b):flags(i)[:gc(s)]\n"
		       "   note: b = boolean"
		       "   note: i = integer"
		       "   note: s = string";
		int flags = 0;
		char gc[1024] = "";
		// The gc field may be missing, so a failed three-field scan is followed by a two-field
		// one.
		if (!(sscanf(p, "%d:%d:%1023[^$]", &crit, &flags, gc) == 3 && is_bool(crit))) {
			gc[0] = '\0';
			if (sscanf(p, "%d:%d", &crit, &flags) != 2 || !is_bool(crit))
				return false;
		}
		auto *c = hpool_zero(ctrl, struct vrx_verify_name_control);
		// An omitted gc is stored as an empty string, not as null. The printed form of
		// "verify_name:1:5" therefore ends in a colon, "verify_name:1:5:", which parses back to
		// the same control.
		if (c == nullptr || (c->gc = hpool_strdup(c, gc)) == nullptr)
			return *err = nullptr, false;
		c->flags = flags;
		c->gc_len = strlen(gc);
		ctrl->oid = VRX_CONTROL_VERIFY_NAME_OID;
		ctrl->data = c;
		break;
	}
	default: {
		const crit_only *c = crit_row(name);
		// The message is built at run time and must outlive this call, because *err points to it.
		// The next control handled by this case on the same thread overwrites it. The longest text
		// from the table takes 82 characters, so 128 leaves room; anything longer would be cut by
		// snprintf.
		static thread_local char msg[128];
		snprintf(msg, sizeof(msg), "%s syntax: crit(b)\n   note: b = boolean", c->first_line);
		*err = msg;
		if (sscanf(p, "%d", &crit) != 1 || !is_bool(crit))
			return false;
		ctrl->oid = c->oid;
		break;
	}
	}
	// Reached only through a case that checked crit with is_bool, so critical is 0 or 1.
	ctrl->critical = crit;
	return true;
}

} // namespace

extern "C" {

// Returns a control allocated under mem_ctx, or nullptr. An unknown name, like a null text, sets
// no error string here; vrx_parse_control_strings depends on that to tell an unknown name from a
// bad syntax.
struct vrx_control *vrx_parse_control_from_string(struct vrx_context *vrx, void *mem_ctx,
                                                  const char *control_strings) noexcept
{
	if (control_strings == nullptr)
		return nullptr;
	auto *ctrl = hpool_zero(mem_ctx, struct vrx_control);
	if (ctrl == nullptr) {
		VRX_OOM(vrx);
		return nullptr;
	}
	for (const auto &r : rows) {
		size_t n = strlen(r.name);
		// Compares just the prefix, then hands over what follows it. For "paged_results:1:100" n
		// is 14 and parse_row sees "1:100".
		if (strncmp(control_strings, r.name, n) != 0)
			continue;
		const char *err = nullptr;
		if (parse_row(r.r, r.name, control_strings + n, ctrl, &err))
			return ctrl;
		// A null err after a false return is parse_row's sign for lack of memory; otherwise it
		// holds the syntax help.
		if (err != nullptr)
			vrx_set_errstring(vrx, err);
		else
			VRX_OOM(vrx);
		// Drops the half-filled control along with whatever parse_row had already allocated under
		// it.
		hpool_free(ctrl);
		return nullptr;
	}
	hpool_free(ctrl);
	return nullptr;
}

// Parses a null-terminated list into a null-terminated array, all or nothing. A null or empty list
// also returns nullptr and leaves the error string alone, so nullptr by itself does not prove a
// failure.
struct vrx_control **vrx_parse_control_strings(struct vrx_context *vrx, void *mem_ctx,
                                               const char **control_strings) noexcept
{
	if (control_strings == nullptr || control_strings[0] == nullptr)
		return nullptr;
	unsigned n = 0;
	while (control_strings[n] != nullptr)
		n++;
	// The extra slot holds the closing null: two texts give an array of three pointers.
	auto **ctrls = hpool_zero_array(mem_ctx, struct vrx_control *, (size_t)n + 1);
	if (ctrls == nullptr) {
		VRX_OOM(vrx);
		return nullptr;
	}
	// Must come before the loop: a message left from earlier work would make the errstring test
	// below treat an unknown name as already explained.
	vrx_reset_err_string(vrx);
	for (unsigned i = 0; i < n; i++) {
		// The array is the parent of each control, so freeing the array on failure also releases
		// those parsed before the bad one, and a caller has one pointer to free.
		ctrls[i] = vrx_parse_control_from_string(vrx, ctrls, control_strings[i]);
		if (ctrls[i] == nullptr) {
			if (vrx_errstring(vrx) == nullptr)
				vrx_asprintf_errstring(vrx, "Invalid control name: '%s'", control_strings[i]);
			hpool_free(ctrls);
			return nullptr;
		}
	}
	ctrls[n] = nullptr;
	return ctrls;
}

// The text is allocated under mem_ctx and belongs to the caller. nullptr means there was no
// control or OID, the payload was not of the type its OID calls for, or memory ran out.
char *vrx_control_to_string(void *mem_ctx, const struct vrx_control *control) noexcept
{
	if (control == nullptr || control->oid == nullptr)
		return nullptr;
	const char *oid = control->oid;
	int crit = control->critical;
	void *data = control->data;
	// Without data any OID, a known one too, is what "local_oid" parses to,
	// and prints back as that.
	if (data == nullptr)
		return hpool_asprintf(mem_ctx, "local_oid:%s:%d", oid, crit);
	if (strcmp(oid, VRX_CONTROL_PAGED_RESULTS_OID) == 0) {
		// data is an untyped pointer, so the name recorded with the allocation is compared before
		// the cast is relied on. A payload must therefore be allocated under exactly this struct
		// name; the branches below work alike.
		auto *c = static_cast<struct vrx_paged_control *>(hpool_check_name(data, "struct vrx_paged_control"));
		if (c == nullptr)
			return nullptr;
		char *cookie = vrx_base64_encode(mem_ctx, c->cookie, c->cookie_len);
		if (cookie == nullptr)
			return nullptr;
		// An empty cookie drops the last colon as well, giving "paged_results:1". The dirsync
		// branch keeps its colon in that case.
		char *r = cookie[0] == '\0' ? hpool_asprintf(mem_ctx, "%s:%d", "paged_results", crit)
		                            : hpool_asprintf(mem_ctx, "%s:%d:%s", "paged_results", crit, cookie);
		hpool_free(cookie);
		return r;
	}
	if (strcmp(oid, VRX_CONTROL_VLV_RESP_OID) == 0) {
		auto *c = static_cast<struct vrx_vlv_resp_control *>(
		        hpool_check_name(data, "struct vrx_vlv_resp_control"));
		if (c == nullptr)
			return nullptr;
		// %s needs a real string, so a missing context id prints as nothing after the last colon.
		const char *id = c->contextId != nullptr ? reinterpret_cast<const char *>(c->contextId) : "";
		return hpool_asprintf(mem_ctx, "%s:%d:%d:%d:%d:%d:%s", "vlv_resp", crit, c->targetPosition,
		                      c->contentCount, c->vlv_result, c->ctxid_len, id);
	}
	if (strcmp(oid, VRX_CONTROL_SORT_RESP_OID) == 0) {
		auto *c = static_cast<struct vrx_sort_resp_control *>(
		        hpool_check_name(data, "struct vrx_sort_resp_control"));
		if (c == nullptr)
			return nullptr;
		return hpool_asprintf(mem_ctx, "%s:%d:%d:%s", "server_sort_resp", crit, c->result,
		                      c->attr_desc != nullptr ? c->attr_desc : "");
	}
	if (strcmp(oid, VRX_CONTROL_ASQ_OID) == 0) {
		auto *c = static_cast<struct vrx_asq_control *>(hpool_check_name(data, "struct vrx_asq_control"));
		if (c == nullptr)
			return nullptr;
		return hpool_asprintf(mem_ctx, "%s:%d:%d", "asq", crit, c->result);
	}
	if (strcmp(oid, VRX_CONTROL_DIRSYNC_OID) == 0 || strcmp(oid, VRX_CONTROL_DIRSYNC_EX_OID) == 0) {
		auto *c =
		        static_cast<struct vrx_dirsync_control *>(hpool_check_name(data, "struct vrx_dirsync_control"));
		if (c == nullptr)
			return nullptr;
		char *cookie = vrx_base64_encode(mem_ctx, c->cookie, c->cookie_len);
		if (cookie == nullptr)
			return nullptr;
		// The check on the payload cannot separate the two controls, as they share a struct, so
		// the name is chosen from the OID.
		const char *name = strcmp(oid, VRX_CONTROL_DIRSYNC_OID) == 0 ? "dirsync" : "dirsync_ex";
		char *r = hpool_asprintf(mem_ctx, "%s:%d:%d:%d:%s", name, crit, c->flags, c->max_attributes, cookie);
		hpool_free(cookie);
		return r;
	}
	if (strcmp(oid, VRX_CONTROL_VERIFY_NAME_OID) == 0) {
		auto *c = static_cast<struct vrx_verify_name_control *>(
		        hpool_check_name(data, "struct vrx_verify_name_control"));
		if (c == nullptr)
			return nullptr;
		// A control parsed from text always has gc set, even if empty; the form without it is for
		// controls built elsewhere with a null gc.
		if (c->gc != nullptr)
			return hpool_asprintf(mem_ctx, "%s:%d:%d:%s", "verify_name", crit, c->flags, c->gc);
		return hpool_asprintf(mem_ctx, "%s:%d:%d", "verify_name", crit, c->flags);
	}
	// Controls that carry data but have no branch above end here, among them the parsed vlv,
	// server_sort, sd_flags, search_options and extended_dn requests. This text matches no entry
	// in rows, so it cannot be parsed back.
	return hpool_asprintf(mem_ctx, "unknown oid:%s", oid);
}

} // extern "C"
