// Small helpers the DNS client's tests share.
#pragma once

#include <korvi/dns_client.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace korvi::dns::test {

// A memory context for one test, freed at its end.
struct pool {
	HPOOL_CTX *ctx = hpool_new(nullptr);
	pool() = default;
	pool(const pool &) = delete;
	pool &operator=(const pool &) = delete;
	~pool() { hpool_free(ctx); }
	operator HPOOL_CTX *() const { return ctx; }
};

inline struct sockaddr_storage v4(const char *text)
{
	struct sockaddr_storage ss = {};
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, text, &sin->sin_addr);
	return ss;
}

inline std::string ipv4(const struct sockaddr_storage &ss)
{
	char text[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr, text, sizeof(text));
	return text;
}

// A name's labels joined by dots.
inline std::string name_text(const struct dns_domain_name *name)
{
	std::string out;
	for (auto *l = name->labels; l != nullptr; l = l->next) {
		out += (out.empty() ? "" : ".") + std::string(l->label, l->len);
	}
	return out;
}

} // namespace korvi::dns::test
