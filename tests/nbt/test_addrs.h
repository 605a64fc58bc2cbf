// IPv4 addresses and services of the resolution tests, from literal text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <korvi/platform_string.h>

namespace nbt_test {

inline struct sockaddr_storage v4(const char *ip)
{
	struct sockaddr_storage ss;
	memset(&ss, 0, sizeof(ss));
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, ip, &sin->sin_addr);
	return ss;
}

inline struct ip_service svc(const char *ip, unsigned port)
{
	struct ip_service s;
	memset(&s, 0, sizeof(s));
	s.ss = v4(ip);
	s.port = port;
	return s;
}

} // namespace nbt_test
