/* C99 use of the base utility headers through the shared library. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <korvi/data_blob.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/util_string.h>
#include <korvi/util_strlist.h>
#include <korvi/util_sys.h>
#include <korvi/util_xfile.h>

#include <korvi/charset.h>
#include <korvi/util_time.h>
#include <korvi/asn1.h>
#include <korvi/util_idtree.h>
#include <korvi/util_wildcard.h>
#include <korvi/util_genrand.h>

int cabi_util(void);

static int cabi_log(void)
{
	/* A class added at run time is numbered after the built-in ones, so a lower index would mean
	   that the call failed or clashed with one of them. */
	int cls = debug_add_class("cabi");
	if (cls < DBGC_BUILTIN_COUNT)
		return 1;
	/* The bare 0 sets the general level and cabi:2 overrides it for the new class; DBGC_SMB, which
	   is not named, shows the general value. */
	if (!debug_parse_levels("0 cabi:2"))
		return 1;
	if (DEBUGLEVEL_CLASS[cls] != 2 || DEBUGLEVEL_CLASS[DBGC_SMB] != 0)
		return 1;
	/* Level 3 is above the class level of 2, so nothing is printed. The inner parentheses make the
	   format and its arguments one macro argument. */
	DEBUGC(cls, 3, ("never shown %d\n", 3));
	if (DEBUGLVLC(cls, 3))
		return 1;
	(void)fault_setup;
	(void)smb_panic;
	return 0;
}

static int cabi_blob(void)
{
	void *ctx = hpool_new(NULL);
	DATA_BLOB b = data_blob_hpool(ctx, "abc", 3);
	char *enc = base64_encode_data_blob(ctx, b);
	DATA_BLOB d = base64_decode_data_blob_hpool(ctx, enc);
	/* Three input bytes encode to exactly four characters with no padding, and decoding them must
	   give back the same blob. */
	int ret = enc == NULL || strcmp(enc, "YWJj") != 0 || data_blob_cmp(&b, &d) != 0;
	hpool_free(ctx);
	return ret;
}

static int cabi_strings(void)
{
	void *ctx = hpool_new(NULL);
	/* NULL selects the default separators, which include both the comma and the space, so the list
	   is a, b and c. */
	char **list = str_list_make(ctx, "a,b c", NULL);
	const char *joined = str_list_join(ctx, const_str_list(list), '+');
	char *strv = NULL;
	bool v = false;
	int ret = joined == NULL || strcmp(joined, "a+b+c") != 0 || strv_add(ctx, &strv, "x") != 0 ||
	          strv_count(strv) != 1 || !set_boolean("Yes", &v) || !v;
	hpool_free(ctx);
	return ret;
}

static int cabi_sys(void)
{
	char a[] = "ab", b[] = "cd";
	struct iovec iov[2];
	int fd = open("/dev/null", O_WRONLY);
	int ret;
	iov[0].iov_base = a;
	iov[0].iov_len = 2;
	iov[1].iov_base = b;
	iov[1].iov_len = 2;
	/* /dev/null accepts everything written to it, so the count must equal the full 2 + 2 bytes of
	   the two vectors. */
	ret = iov_buflen(iov, 2) != 4 || fd < 0 || write_data_iov(fd, iov, 2) != 4 || !smb_set_close_on_exec(fd);
	if (fd >= 0)
		close(fd);
	return ret || x_fileno(x_stderr) != 2;
}

static int cabi_charset_time(void)
{
	struct timeval tv = timeval_current();
	char out[16];
	size_t size = 0;
	NTTIME nt;
	if (toupper_m('a') != 'A' || strlen_m("abc") != 3 || tv.tv_sec == 0)
		return 1;
	/* A length of -1 means up to and including the terminator: three UTF-16 units, or 6 bytes. */
	if (!convert_string(CHARSET_UNIX, CHARSET_UTF16LE, "ab", (size_t)-1, out, sizeof(out), &size) || size != 6)
		return 1;
	/* The two bytes are the UTF-8 form of U+00E9 and count as one character; its upper case is
	   U+00C9. */
	if (strlen_m("\xC3\xA9") != 1 || toupper_m(0xE9) != 0xC9 || strcasecmp_m("abc", "ABC") != 0)
		return 1;
	/* NT time counts 100 ns units from 1601. The Unix epoch is 116444736000000000, and one second
	   adds 10000000. */
	unix_to_nt_time(&nt, 1);
	return nt != UINT64_C(116444736010000000) || nt_time_to_unix(nt) != 1;
}

static int cabi_base2(void)
{
	struct asn1_data *a = asn1_init(NULL);
	struct idr_context *idr;
	DATA_BLOB b;
	char *s;
	int v = 0, id;
	/* -129 does not fit in one signed byte, so its content is FF 7F; with the tag and length bytes
	   that makes 4. */
	if (a == NULL || !asn1_write_Integer(a, -129) || !asn1_blob(a, &b) || b.length != 4)
		return 1;
	if (!asn1_load(a, b) || !asn1_read_Integer(a, &v) || v != -129)
		return 1;
	asn1_free(a);
	/* Under the protocol rules "*.*" also matches a name without a dot, while gen_fnmatch takes
	   the dot literally and must not match. */
	if (ms_fnmatch_protocol("*.*", "ab", 4) != 0 || gen_fnmatch("*.*", "ab") == 0)
		return 1;
	idr = idr_init(NULL);
	/* The first id handed out is 0, and the lookup must return the very pointer that was stored. */
	id = idr_get_new(idr, &v, 10);
	if (id != 0 || idr_find(idr, 0) != &v)
		return 1;
	hpool_free(idr);
	s = generate_random_str(NULL, 8);
	if (s == NULL)
		return 1;
	hpool_free(s);
	return 0;
}

int cabi_util(void)
{
	/* Stops at the first group that fails; the || chain turns any nonzero result into 1. */
	return cabi_log() || cabi_blob() || cabi_strings() || cabi_sys() || cabi_charset_time() || cabi_base2();
}
