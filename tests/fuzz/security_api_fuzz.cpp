// The security model's exported calls as a program makes them: random
// sequences over a few SIDs, ACEs, ACLs, descriptors and a token, between
// which the public fields a caller may set take random values (a SID's
// revision, sub-authority count and authorities, an ACE's type, flags, size
// and object flags, an ACL's revision, size and a lowered ACE count, a
// descriptor's revision and type, a token's lowered SID count). The first
// byte picks an allocation to fail (the torture program fails each
// allocation of every seed in turn).
// Every call must end with a result: a read past a SID's sub-authorities or
// an array's end, an unsigned wrap or an assertion stops the target.
//
// Each SID, ACE array and SID array is an allocation of its own, so a read
// past its end is one past an allocation.
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/platform_sid.h>
#include <korvi/security.h>

#include "api_fuzz.h"
#include "hpool/hpool_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// These lines supply the ndr_typed_push_blob_ and ndr_typed_print_string_ functions that run calls
// further down, so a type has to be named here before an operation can encode or print it.
NDR_TYPED_ROUTINES(security_descriptor, struct security_descriptor);
NDR_TYPED_ROUTINES(security_ace, struct security_ace);
NDR_TYPED_ROUTINES(security_acl, struct security_acl);
NDR_TYPED_ROUTINES(security_token, struct security_token);
NDR_TYPED_ROUTINES(dom_sid, struct dom_sid);

struct input : korvi::fuzz::api_input {
	// A sub-authority count: mostly a valid one, then the edges of the
	// signed byte.
	int8_t count()
	{
		// The table holds one-byte elements, so sizeof is also its length, 12. A first byte of
		// 0x09 picks 127 and 0x0B picks -128; with the top bit set, the next byte is taken as it
		// is, so 0x85 followed by 0xF0 gives -16.
		static const int8_t edges[] = {0, 1, 4, 5, 6, 14, 15, 16, 17, 127, -1, -128};
		uint8_t b = u8();
		return b & 0x80 ? (int8_t)u8() : edges[b % sizeof(edges)];
	}
};

// setup builds descriptor i from sids[i], sids[i + 1], acls[i] and acls[i + 1], so nsids and nacls
// must each be at least nsds + 1. Raising nsds to 3 needs a fourth ACL as well.
constexpr int nsids = 4;
constexpr int nacls = 3;
constexpr int nsds = 2;

// The objects the operations work on, allocated from mem. Once setup has succeeded no slot here is
// null, and run changes what the slots point to but never the slots themselves. The descriptors
// hold duplicates of the loose SIDs and ACLs, so changing a loose one leaves the descriptors as
// they were.
struct state {
	HPOOL_CTX *mem;
	struct dom_sid *sids[nsids];
	struct security_acl *acls[nacls];
	struct security_descriptor *sds[nsds];
	struct security_token *token;
};

struct dom_sid *sid_at(state &st, input &in)
{
	// One selector in 256 gives a null pointer, which tests how the called function takes a
	// missing argument; the rest wrap round the array, so 6 picks sids[2]. Code that writes
	// through the SID indexes st.sids directly instead, because this result may be null.
	uint8_t k = in.u8();
	return k == 0xFF ? nullptr : st.sids[k % nsids];
}

struct security_acl *acl_at(state &st, input &in)
{
	uint8_t k = in.u8();
	return k == 0xFF ? nullptr : st.acls[k % nacls];
}

struct security_descriptor *sd_at(state &st, input &in)
{
	uint8_t k = in.u8();
	return k == 0xFF ? nullptr : st.sds[k % nsds];
}

// An ACE of the list, or nullptr for an empty one.
struct security_ace *ace_at(state &st, input &in)
{
	// The list is indexed directly, so acl itself is never null here. An empty list must return
	// before the second index is drawn, since the remainder by a zero count would be undefined.
	struct security_acl *acl = st.acls[in.u8() % nacls];
	if (acl->num_aces == 0 || acl->aces == nullptr) {
		return nullptr;
	}
	return &acl->aces[in.u8() % acl->num_aces];
}

// Fills a SID with values that are often, but not always, well formed. How many input bytes it
// uses depends on the values read, so one changed byte can shift the meaning of everything after
// it.
void fill_sid(struct dom_sid *sid, input &in)
{
	sid->sid_rev_num = (uint8_t)(in.u8() & 1 ? 1 : in.u8());
	sid->num_auths = in.count();
	memset(sid->id_auth, 0, sizeof(sid->id_auth));
	sid->id_auth[5] = (uint8_t)(in.u8() % 24);
	// Setting the top byte pushes the 48-bit authority far beyond 32 bits: with a last byte of 5
	// it becomes 0xFF0000000005, which takes the large-authority path when a SID is turned into
	// text.
	if (in.u8() == 0xFF) {
		sid->id_auth[0] = 0xFF;
	}
	// Every slot is filled, whatever num_auths says, so a count raised later still finds chosen
	// values up to the array's end. The value 21 comes up for any odd byte, which makes it likely
	// that separately filled SIDs share leading sub-authorities.
	for (auto &sa : sid->sub_auths) {
		sa = in.u8() & 1 ? 21 : in.u32();
	}
}

void fill_ace(struct security_ace *ace, input &in)
{
	// Types 0 to 17 are followed by one value far outside that run, 0xEE, for the paths that meet
	// an unknown type.
	static const uint8_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0xEE};
	ace->type = (enum security_ace_type)types[in.u8() % sizeof(types)];
	ace->flags = in.u8();
	ace->size = in.u8() & 1 ? in.u16() : 0;
	ace->access_mask = in.u32();
	// The object flags are written for every type, including those that are not object ACEs, so
	// flags and type can disagree. Only the two low bits can be set.
	ace->object.object.flags = in.u8() & 3;
	fill_sid(&ace->trustee, in);
}

struct security_acl *new_acl(state &st, input &in)
{
	auto *acl = hpool_zero(st.mem, struct security_acl);
	if (acl == nullptr) {
		return nullptr;
	}
	acl->revision = in.u8() & 1 ? SECURITY_ACL_REVISION_NT4 : SECURITY_ACL_REVISION_ADS;
	// Zero to four entries. With zero, aces stays null from the zeroed allocation, and ace_at and
	// the operations on whole lists have to cope with that pair.
	acl->num_aces = in.u8() % 5;
	if (acl->num_aces > 0) {
		acl->aces = hpool_zero_array(acl, struct security_ace, acl->num_aces);
		if (acl->aces == nullptr) {
			hpool_free(acl);
			return nullptr;
		}
		for (uint32_t i = 0; i < acl->num_aces; i++) {
			fill_ace(&acl->aces[i], in);
		}
	}
	return acl;
}

// Builds the starting objects and returns false as soon as one that run uses without a test is
// missing. Whatever was made before the failure stays in st.mem for the pool's owner to release.
bool setup(state &st, input &in)
{
	for (auto &s : st.sids) {
		s = hpool_zero(st.mem, struct dom_sid);
		if (s == nullptr) {
			return false;
		}
		fill_sid(s, in);
	}
	for (auto &a : st.acls) {
		a = new_acl(st, in);
		if (a == nullptr) {
			return false;
		}
	}
	for (int i = 0; i < nsds; i++) {
		st.sds[i] = security_descriptor_initialise(st.mem);
		if (st.sds[i] == nullptr) {
			return false;
		}
		// The results of the duplications are not tested: an owner, group or ACL may be null after
		// a failed allocation, and operations 4 and 5 look for that before they write.
		// Neighbouring descriptors overlap, as sids[1] is both the group of the first and the
		// owner of the second.
		st.sds[i]->owner_sid = dom_sid_dup(st.sds[i], st.sids[i]);
		st.sds[i]->group_sid = dom_sid_dup(st.sds[i], st.sids[i + 1]);
		st.sds[i]->dacl = security_acl_dup(st.sds[i], st.acls[i]);
		st.sds[i]->sacl = in.u8() & 1 ? security_acl_dup(st.sds[i], st.acls[i + 1]) : nullptr;
		// The type bits are random and independent of which ACL pointers are set, so they may
		// contradict each other. The self-relative bit is always on at this point, but operation 4
		// can later clear it.
		st.sds[i]->type = in.u16() | SEC_DESC_SELF_RELATIVE;
	}
	st.token = security_token_initialise(st.mem);
	if (st.token == nullptr) {
		return false;
	}
	st.token->num_sids = in.u8() % 5;
	// At least one element is allocated even for an empty token, so a null result here means only
	// that the allocation failed.
	st.token->sids = hpool_zero_array(st.token, struct dom_sid, st.token->num_sids == 0 ? 1 : st.token->num_sids);
	if (st.token->sids == nullptr) {
		return false;
	}
	for (uint32_t i = 0; i < st.token->num_sids; i++) {
		fill_sid(&st.token->sids[i], in);
	}
	st.token->privilege_mask = in.u8() & 1 ? UINT64_MAX : 0;
	return true;
}

void run(input &in, state &st)
{
	char buf[DOM_SID_STR_BUFLEN];
	// At most 120 operations run, and the remaining input is checked only between them. The limit
	// also bounds what accumulates in st.mem, since additions to a descriptor are not released
	// until the pool goes.
	for (int step = 0; step < 120 && in.left > 0; step++) {
		uint8_t op = in.u8();
		// These are declared inside the loop so that each operation starts from zero and null, and
		// no pointer that an earlier step freed can be seen again.
		struct dom_sid tmp = {};
		struct dom_sid *dom = nullptr;
		uint32_t rid = 0;
		uint32_t granted = 0;
		// A SID in binary form takes 8 bytes plus 4 for each sub-authority, 68 at the maximum of
		// 15, and 4 spare bytes follow. Operation 18 passes a length of 0 to 71, often too short:
		// five sub-authorities need 28 bytes.
		uint8_t wire[8 + 4 * 15 + 4];
		// Cases 0 to 46 are explicit and default takes only the remainder 47, for example op 95. A
		// new case 47 would replace default unless the modulus is raised too, and raising it
		// changes which operation a stored input selects. As 256 is not a multiple of 48, cases 0
		// to 15 have six op values each and the others five.
		switch (op % 48) {
		// the public fields
		case 0:
			fill_sid(st.sids[in.u8() % nsids], in);
			break;
		case 1:
			st.sids[in.u8() % nsids]->num_auths = in.count();
			break;
		case 2: {
			struct security_ace *ace = ace_at(st, in);
			if (ace != nullptr) {
				fill_ace(ace, in);
			}
			break;
		}
		case 3: {
			struct security_acl *acl = st.acls[in.u8() % nacls];
			acl->revision = (enum security_acl_revision)in.u16();
			acl->size = in.u16();
			// The count may only stay or fall, because nothing here enlarges the array behind it.
			// With 4 entries a byte of 7 gives 7 % 5 = 2, and 9 gives 4, no change. A count that
			// reaches zero stays there.
			acl->num_aces = acl->num_aces == 0 ? 0 : in.u8() % (acl->num_aces + 1);
			break;
		}
		case 4: {
			struct security_descriptor *sd = st.sds[in.u8() % nsds];
			sd->revision = (enum security_descriptor_revision)in.u8();
			sd->type = in.u16();
			if (sd->owner_sid != nullptr) {
				sd->owner_sid->num_auths = in.count();
			}
			if (sd->group_sid != nullptr) {
				sd->group_sid->num_auths = in.count();
			}
			break;
		}
		case 5: {
			struct security_descriptor *sd = st.sds[in.u8() % nsds];
			struct security_acl *acl = in.u8() & 1 ? sd->dacl : sd->sacl;
			if (acl != nullptr && acl->num_aces > 0) {
				// This changes the descriptor's own duplicate, not the list in st.acls. The entry
				// is picked before the count is lowered, so the one just filled may end up outside
				// the list.
				struct security_ace *ace = &acl->aces[in.u8() % acl->num_aces];
				fill_ace(ace, in);
				acl->num_aces = in.u8() % (acl->num_aces + 1);
			}
			break;
		}
		case 6:
			// The token's count follows the same rule of never growing. It is lowered first, so
			// the SID changed next is one the token still counts.
			st.token->num_sids = st.token->num_sids == 0 ? 0 : in.u8() % (st.token->num_sids + 1);
			if (st.token->num_sids > 0) {
				st.token->sids[in.u8() % st.token->num_sids].num_auths = in.count();
			}
			break;
		// SIDs
		case 7:
			(void)dom_sid_string_buf(sid_at(st, in), buf, (int)(in.u8() % sizeof(buf)));
			break;
		case 8:
			hpool_free(dom_sid_string(st.mem, sid_at(st, in)));
			break;
		case 9:
			(void)dom_sid_compare(sid_at(st, in), sid_at(st, in));
			(void)dom_sid_compare_auth(sid_at(st, in), sid_at(st, in));
			break;
		case 10:
			(void)dom_sid_compare_domain(sid_at(st, in), sid_at(st, in));
			(void)dom_sid_in_domain(sid_at(st, in), sid_at(st, in));
			break;
		case 11:
			(void)is_null_sid(sid_at(st, in));
			(void)dom_sid_equal(sid_at(st, in), sid_at(st, in));
			break;
		case 12:
			hpool_free(dom_sid_dup(st.mem, sid_at(st, in)));
			sid_copy(&tmp, sid_at(st, in));
			break;
		case 13:
			(void)sid_append_rid(sid_at(st, in), in.u32());
			break;
		case 14:
			(void)sid_compose(&tmp, sid_at(st, in), in.u32());
			hpool_free(dom_sid_add_rid(st.mem, sid_at(st, in), in.u32()));
			break;
		case 15:
			// When the domain is not asked for, dom keeps its null from the top of the loop, and
			// that null is what gets freed.
			if (NT_STATUS_IS_OK(dom_sid_split_rid(st.mem, sid_at(st, in), in.u8() & 1 ? &dom : nullptr, &rid))) {
				hpool_free(dom);
			}
			break;
		case 16:
			(void)sid_split_rid(sid_at(st, in), &rid);
			(void)sid_peek_rid(sid_at(st, in), &rid);
			break;
		case 17:
			(void)sid_peek_check_rid(sid_at(st, in), sid_at(st, in), &rid);
			break;
		case 18:
			(void)sid_linearize(wire, in.u8() % sizeof(wire), sid_at(st, in));
			hpool_free(sid_binstring_hex_hpool(st.mem, sid_at(st, in)));
			break;
		case 19:
			(void)non_mappable_sid(sid_at(st, in));
			(void)sid_check_is_in_asserted_identity(sid_at(st, in));
			(void)sid_check_is_asserted_identity(sid_at(st, in));
			break;
		case 20:
			(void)ndr_size_dom_sid(sid_at(st, in), 0);
			(void)ndr_size_dom_sid28(sid_at(st, in), 0);
			(void)ndr_size_dom_sid0(sid_at(st, in), 0);
			break;
		case 21: {
			struct dom_sid *s = sid_at(st, in);
			DATA_BLOB b = {};
			if (s != nullptr && ndr_typed_push_blob_dom_sid(&b, st.mem, s) == NDR_ERR_SUCCESS) {
				hpool_free(b.data);
			}
			hpool_free(ndr_typed_print_string_dom_sid(st.mem, "sid", s));
			break;
		}
		case 22: {
			struct dom_sid *sids = nullptr;
			uint32_t num = 0;
			// One to four attempts, since the loop includes zero: a byte of 6 starts at 2 and runs
			// three times. Only four SIDs are available, so repeats are common. A failed attempt
			// is ignored, and the deletion then works on whatever sids and num hold.
			for (int i = in.u8() % 4; i >= 0; i--) {
				(void)add_sid_to_array_unique(st.mem, sid_at(st, in), &sids, &num);
			}
			del_sid_from_array(sid_at(st, in), &sids, &num);
			hpool_free(sids);
			break;
		}
		// ACEs and ACLs
		case 23: {
			struct security_ace *ace = ace_at(st, in);
			struct dom_sid *s = sid_at(st, in);
			if (ace != nullptr) {
				// The type stays within 0 to 17 here, without the out-of-range value that fill_ace
				// can choose, while the SID may be null.
				init_sec_ace(ace, s, (enum security_ace_type)(in.u8() % 18), in.u32(), in.u8());
			}
			break;
		}
		case 24:
			(void)security_ace_equal(ace_at(st, in), ace_at(st, in));
			(void)ndr_size_security_ace(ace_at(st, in), 0);
			break;
		case 25:
			hpool_free(security_acl_dup(st.mem, acl_at(st, in)));
			break;
		case 26:
			hpool_free(security_acl_concatenate(st.mem, acl_at(st, in), acl_at(st, in)));
			break;
		case 27:
			(void)security_acl_equal(acl_at(st, in), acl_at(st, in));
			(void)ndr_size_security_acl(acl_at(st, in), 0);
			break;
		case 28: {
			// The list is sorted in place, so later operations see the new order. It is taken from
			// st.acls directly because its fields are read here, which a null from acl_at would
			// not allow.
			struct security_acl *acl = st.acls[in.u8() % nacls];
			dacl_sort_into_canonical_order(acl->aces, acl->num_aces);
			break;
		}
		case 29: {
			struct security_acl *acl = acl_at(st, in);
			// Four different single bits, so each generic right maps to a bit of its own.
			static const struct generic_mapping map = {1, 2, 4, 8};
			security_acl_map_generic(acl, &map);
			break;
		}
		case 30: {
			struct security_acl *acl = acl_at(st, in);
			// The count and the array come from the same list, or are zero and null together, so
			// the count never promises entries that are not there.
			struct security_acl *made =
			    make_sec_acl(st.mem, SECURITY_ACL_REVISION_NT4, acl == nullptr ? 0 : (int)acl->num_aces,
			                 acl == nullptr ? nullptr : acl->aces);
			hpool_free(made);
			break;
		}
		case 31: {
			struct security_acl *acl = acl_at(st, in);
			DATA_BLOB b = {};
			if (acl != nullptr && ndr_typed_push_blob_security_acl(&b, st.mem, acl) == NDR_ERR_SUCCESS) {
				hpool_free(b.data);
			}
			hpool_free(ndr_typed_print_string_security_acl(st.mem, "acl", acl));
			struct security_ace *ace = ace_at(st, in);
			hpool_free(ndr_typed_print_string_security_ace(st.mem, "ace", ace));
			break;
		}
		// descriptors
		case 32:
			hpool_free(security_descriptor_copy(st.mem, sd_at(st, in)));
			break;
		case 33:
			(void)security_descriptor_equal(sd_at(st, in), sd_at(st, in));
			(void)security_descriptor_mask_equal(sd_at(st, in), sd_at(st, in), in.u32());
			(void)get_sec_info(sd_at(st, in));
			break;
		case 34: {
			struct security_descriptor *sd = st.sds[in.u8() % nsds];
			struct security_ace *ace = ace_at(st, in);
			if (ace != nullptr) {
				// The descriptor is given a local copy, so the call cannot alter the entry in
				// st.acls that it came from.
				struct security_ace copy = *ace;
				(void)(in.u8() & 1 ? security_descriptor_dacl_add(sd, &copy)
				                   : security_descriptor_sacl_add(sd, &copy));
			}
			break;
		}
		case 35: {
			struct security_descriptor *sd = st.sds[in.u8() % nsds];
			struct dom_sid *s = sid_at(st, in);
			(void)(in.u8() & 1 ? security_descriptor_dacl_del(sd, s) : security_descriptor_sacl_del(sd, s));
			break;
		}
		case 36: {
			struct security_descriptor *csd = nullptr;
			if (NT_STATUS_IS_OK(security_descriptor_for_client(st.mem, sd_at(st, in), in.u8() & 0xF, in.u32(),
			                                                   &csd))) {
				hpool_free(csd);
			}
			break;
		}
		case 37: {
			uint8_t *data = nullptr;
			size_t len = 0;
			struct security_descriptor *sd = sd_at(st, in);
			if (NT_STATUS_IS_OK(marshall_sec_desc(st.mem, sd, &data, &len))) {
				struct security_descriptor *back = nullptr;
				// Only the calls are exercised: the decoded descriptor is not compared with the
				// first, and a refusal in either direction is accepted, because the fields may
				// hold values that have no valid encoding.
				if (NT_STATUS_IS_OK(unmarshall_sec_desc(st.mem, data, len, &back))) {
					hpool_free(back);
				}
				hpool_free(data);
			}
			(void)ndr_size_security_descriptor(sd, 0);
			break;
		}
		case 38:
			hpool_free(sec_desc_merge(st.mem, sd_at(st, in), sd_at(st, in)));
			break;
		case 39: {
			size_t size = 0;
			struct security_descriptor *sd = sd_at(st, in);
			// Both ACLs are borrowed from one descriptor, which stays in use afterwards; only the
			// newly made descriptor is freed.
			hpool_free(make_sec_desc(st.mem, SECURITY_DESCRIPTOR_REVISION_1, in.u16(), sid_at(st, in),
			                         sid_at(st, in), sd == nullptr ? nullptr : sd->sacl,
			                         sd == nullptr ? nullptr : sd->dacl, &size));
			break;
		}
		case 40: {
			struct security_descriptor *sd = sd_at(st, in);
			hpool_free(sddl_encode(st.mem, sd, sid_at(st, in)));
			hpool_free(ndr_typed_print_string_security_descriptor(st.mem, "sd", sd));
			break;
		}
		case 41: {
			struct security_descriptor *sd = nullptr;
			size_t size = 0;
			if (NT_STATUS_IS_OK(se_create_child_secdesc(st.mem, &sd, &size, sd_at(st, in), sid_at(st, in),
			                                            sid_at(st, in), in.u8() & 1))) {
				hpool_free(sd);
			}
			(void)sd_has_inheritable_components(sd_at(st, in), in.u8() & 1);
			break;
		}
		case 42: {
			struct security_descriptor *sd = sd_at(st, in);
			struct security_descriptor *creator = sd_at(st, in);
			hpool_free(create_security_descriptor(st.mem, sd, creator, in.u8() & 1, nullptr, in.u8() & 0x3F,
			                                      st.token, sid_at(st, in), sid_at(st, in), nullptr));
			break;
		}
		// the token and access checks
		case 43:
			(void)security_token_has_sid(st.token, sid_at(st, in));
			(void)security_token_is_sid(st.token, sid_at(st, in));
			(void)security_token_is_system(st.token);
			(void)security_token_is_anonymous(st.token);
			(void)security_token_has_builtin_administrators(st.token);
			(void)security_token_has_nt_authenticated_users(st.token);
			break;
		case 44:
			(void)se_access_check(sd_at(st, in), st.token, in.u32(), &granted);
			break;
		case 45:
			(void)se_file_access_check(sd_at(st, in), st.token, in.u8() & 1, in.u32(), &granted);
			(void)token_sid_in_ace(st.token, ace_at(st, in));
			break;
		case 46:
			(void)sec_access_check_ds(sd_at(st, in), st.token, in.u32(), &granted, nullptr, sid_at(st, in));
			break;
		default: {
			// Merging the token with its own duplicate means the two sides bring the same SIDs, so
			// the merge meets repeats whenever the token has any SID.
			struct security_token *copy = dup_nt_token(st.mem, st.token);
			struct security_token *merged = nullptr;
			if (copy != nullptr && NT_STATUS_IS_OK(merge_nt_token(st.mem, st.token, copy, &merged))) {
				hpool_free(merged);
			}
			hpool_free(copy);
			DATA_BLOB b = {};
			if (ndr_typed_push_blob_security_token(&b, st.mem, st.token) == NDR_ERR_SUCCESS) {
				hpool_free(b.data);
			}
			break;
		}
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::api_fuzz_entry<input>(data, size, [](input &in, HPOOL_CTX *mem) {
		state st = {};
		st.mem = mem;
		// run must not start after a failed setup, because it dereferences the SID, ACL,
		// descriptor and token slots without testing them. Nothing is released here: every object
		// belongs to mem, which the caller of this function supplies.
		if (setup(st, in)) {
			run(in, st);
		}
	});
}
