// Addresses from outside text and raw bytes: a family name and an address
// text with a port, a local socket path, and a raw socket address of any
// length. Whatever is accepted prints, copies and parses back to the same
// address; whatever is refused is refused with errno set.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <korvi/hpool.h>
#include <korvi/tsocket.h>

namespace {

void check_copy_and_string(HPOOL_CTX *mem, tsocket_address *a)
{
	char *s = tsocket_address_string(a, mem);
	if (s == nullptr)
		abort();
	tsocket_address *c = tsocket_address_copy(a, mem);
	if (c == nullptr)
		abort();
	char *cs = tsocket_address_string(c, mem);
	if (cs == nullptr || strcmp(s, cs) != 0)
		abort();
}

// Input: byte 0 picks the family name, bytes 1-2 the port, the rest is the
// address text (up to its first NUL).
void from_strings(HPOOL_CTX *mem, const uint8_t *data, size_t size)
{
	if (size < 3)
		return;
	static const char *const families[] = {"ip", "ipv4", "IPv4", "ipv6", "", "unix"};
	const char *fam = families[data[0] % (sizeof(families) / sizeof(families[0]))];
	uint16_t port = static_cast<uint16_t>((data[1] << 8) | data[2]);
	std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
	text = text.c_str();

	tsocket_address *a = nullptr;
	errno = 0;
	if (tsocket_address_inet_from_strings(mem, fam, text.c_str(), port, &a) != 0) {
		if (errno == 0 || a != nullptr)
			abort();
		return;
	}
	if (!tsocket_address_is_inet(a, "ip") || tsocket_address_inet_port(a) != port)
		abort();
	char *addr = tsocket_address_inet_addr_string(a, mem);
	if (addr == nullptr)
		abort();
	check_copy_and_string(mem, a);

	// the printed form is numeric and parses back to the same address
	tsocket_address *b = nullptr;
	if (tsocket_address_inet_from_strings(mem, "ipv4", addr, port, &b) != 0)
		abort();
	const char *sa = tsocket_address_string(a, mem), *sb = tsocket_address_string(b, mem);
	if (sa != nullptr && sb != nullptr && strcmp(sa, sb) != 0)
		abort();
}

void from_path(HPOOL_CTX *mem, const uint8_t *data, size_t size)
{
	std::string path(reinterpret_cast<const char *>(data), size);
	path = path.c_str();
	tsocket_address *a = nullptr;
	errno = 0;
	int ret = tsocket_address_unix_from_path(mem, path.c_str(), &a);
	bool fits = path.size() < sizeof(((struct sockaddr_un *)nullptr)->sun_path);
	if (ret != 0) {
		if (fits || errno != ENAMETOOLONG)
			abort();
		return;
	}
	if (!fits || !tsocket_address_is_unix(a))
		abort();
	char *back = tsocket_address_unix_path(a, mem);
	if (back == nullptr || path != back)
		abort();
	check_copy_and_string(mem, a);
}

// The bytes as a raw socket address of their own length (or a cut one).
void from_sockaddr(HPOOL_CTX *mem, const uint8_t *data, size_t size)
{
	struct sockaddr_storage ss;
	size_t len = size < sizeof(ss) ? size : sizeof(ss);
	memset(&ss, 0, sizeof(ss));
	memcpy(&ss, data, len);
	tsocket_address *a = nullptr;
	if (tsocket_address_bsd_from_sockaddr(mem, reinterpret_cast<sockaddr *>(&ss), len, &a) != 0)
		return;
	check_copy_and_string(mem, a);
	struct sockaddr_storage out;
	ssize_t n = tsocket_address_bsd_sockaddr(a, reinterpret_cast<sockaddr *>(&out), sizeof(out));
	if (n <= 0 || static_cast<size_t>(n) > sizeof(out) || static_cast<size_t>(n) > len)
		abort();
	if (tsocket_address_is_unix(a)) {
		char *p = tsocket_address_unix_path(a, mem);
		if (p == nullptr || strlen(p) > sizeof(((struct sockaddr_un *)nullptr)->sun_path))
			abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	from_strings(mem, data, size);
	from_path(mem, data, size);
	from_sockaddr(mem, data, size);
	hpool_free(mem);
	return 0;
}
