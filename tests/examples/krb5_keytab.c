/* A program that uses the Kerberos types korvi's headers hand out and frees
 * them with the Kerberos library's own calls: it links only with the flags
 * `pkg-config --cflags --libs korvi` gives. A memory keytab is made from a
 * password, its entries counted and freed; a keytab without a salt
 * principal is refused with EINVAL. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>

#include <korvi/hpool.h>
#include <korvi/krb5_util.h>

int main(void)
{
	krb5_context k = NULL;
	if (krb5_init_context(&k) != 0) {
		fprintf(stderr, "krb5_init_context failed\n");
		return 1;
	}
	void *mem = hpool_new(NULL);
	krb5_keytab kt = NULL;
	const char *name = NULL;
	krb5_error_code ret = smb_krb5_create_memory_keytab(mem, k, "secret", "user", "KORVI.TEST",
	                                                     "user@KORVI.TEST", 1, &kt, &name);
	if (ret != 0) {
		fprintf(stderr, "smb_krb5_create_memory_keytab: %d\n", (int)ret);
		return 1;
	}
	krb5_kt_cursor cursor;
	krb5_keytab_entry entry;
	int entries = 0;
	if (krb5_kt_start_seq_get(k, kt, &cursor) == 0) {
		while (krb5_kt_next_entry(k, kt, &entry, &cursor) == 0) {
			entries++;
			krb5_kt_free_entry(k, &entry);
		}
		krb5_kt_end_seq_get(k, kt, &cursor);
	}
	printf("entries: %d\n", entries);
	krb5_kt_close(k, kt);
	krb5_keytab none = NULL;
	ret = smb_krb5_create_memory_keytab(mem, k, "secret", "user", "KORVI.TEST", NULL, 1, &none, &name);
	printf("no salt principal: %s\n", ret == EINVAL ? "EINVAL" : "other");
	hpool_free(mem);
	krb5_free_context(k);
	return 0;
}
