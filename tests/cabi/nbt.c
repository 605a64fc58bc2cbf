/* C99 use of the NetBIOS headers: a name's printable form, its wire form
 * and back, and a kx3 packet that does not decode. */
#include <korvi/nbt.h>
#include <korvi/nmblib.h>
#include <korvi/resolve.h>

#include <string.h>

int cabi_nbt(void)
{
	HPOOL_CTX *mem = hpool_init("cabi_nbt");
	struct nbt_name name, back;
	DATA_BLOB blob;
	char buf[11] = {0};
	struct in_addr ip;
	char *text;
	int failed = 0;

	if (mem == NULL)
		return 1;
	make_nbt_name_server(&name, "FRED");
	text = nbt_name_string(mem, &name);
	if (text == NULL || strcmp(text, "FRED<20>") != 0)
		failed = 1;
	if (!NT_STATUS_IS_OK(nbt_name_to_blob(mem, &blob, &name)) || blob.length != 34 ||
	    !NT_STATUS_IS_OK(nbt_name_from_blob(mem, &blob, &back)) || strcmp(back.name, "FRED") != 0)
		failed = 1;
	ip.s_addr = 0;
	if (parse_packet(buf, (int)sizeof(buf), PACKET_KIND_NMB, ip, 137) != NULL)
		failed = 1;
	hpool_free(mem);
	return failed;
}
