/* A directory database from an LDIF file, through <korvi/vrx_module.h>:
 * open (or create) a kvf file, add every record of the LDIF file, then
 * search the whole database with a filter and print each match's DN.
 *
 *   cc -std=c99 -o vrx_ldif examples/vrx_ldif.c $(pkg-config --cflags --libs korvi)
 *   ./vrx_ldif /tmp/dir.kvf entries.ldif '(objectClass=person)'
 *
 * The kvf back-end is a module file that the install puts in korvi/vrx
 * beside libkorvi.so; vrx_init finds it there with no environment set.
 *
 * Errors: every call that fails leaves the reason in vrx_errstring(vrx);
 * reading LDIF ends with NULL both at the end of the file and at a record
 * that cannot be read, and errno tells them apart (0 at the end). */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

static const char *why(struct vrx_context *vrx)
{
	const char *e = vrx_errstring(vrx);
	return e != NULL ? e : "(no reason given)";
}

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: %s DATABASE LDIF FILTER\n", argv[0]);
		return 2;
	}
	void *mem = hpool_new(NULL);
	struct vrx_context *vrx = mem != NULL ? vrx_init(mem, NULL) : NULL;
	if (vrx == NULL) {
		fprintf(stderr, "vrx_init failed\n");
		hpool_free(mem);
		return 1;
	}
	int status = 1;
	char *url = hpool_asprintf(mem, "kvf://%s", argv[1]);
	if (url == NULL || vrx_connect(vrx, url, 0, NULL) != VRX_SUCCESS) {
		fprintf(stderr, "connect %s: %s\n", argv[1], why(vrx));
		goto out;
	}
	FILE *f = fopen(argv[2], "r");
	if (f == NULL) {
		perror(argv[2]);
		goto out;
	}
	unsigned added = 0;
	for (;;) {
		struct vrx_ldif *ldif = vrx_ldif_read_file(vrx, f);
		if (ldif == NULL) {
			if (errno == 0)
				break;
			fprintf(stderr, "%s: record %u cannot be read: %s\n", argv[2], added + 1,
			        errno == EINVAL ? why(vrx) : strerror(errno));
			fclose(f);
			goto out;
		}
		int ret = vrx_add(vrx, ldif->msg);
		if (ret != VRX_SUCCESS) {
			fprintf(stderr, "add %s: %s\n", vrx_dn_get_linearized(ldif->msg->dn), why(vrx));
			vrx_ldif_read_free(vrx, ldif);
			fclose(f);
			goto out;
		}
		vrx_ldif_read_free(vrx, ldif);
		added++;
	}
	fclose(f);
	printf("added %u entries\n", added);

	struct vrx_result *res = NULL;
	if (vrx_search(vrx, mem, &res, NULL, VRX_SCOPE_SUBTREE, NULL, "%s", argv[3]) != VRX_SUCCESS) {
		fprintf(stderr, "search %s: %s\n", argv[3], why(vrx));
		goto out;
	}
	for (unsigned i = 0; i < res->count; i++)
		printf("found %s\n", vrx_dn_get_linearized(res->msgs[i]->dn));
	printf("%u entries match %s\n", (unsigned)res->count, argv[3]);
	status = 0;
out:
	hpool_free(mem);
	return status;
}
