// Each integer form the sanitizer tree stops the library on, played once
// with values the compiler cannot fold, and the wraps the library writes
// out on purpose, which must pass.
#include "os/wrap.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

volatile uint64_t big = 0x100000010ull;
volatile int minus_one = -1;
volatile uint32_t top = 0xFFFFFFFFu;
volatile uint32_t zero = 0;

KORVI_MODULAR uint32_t mix(uint32_t a)
{
	a += 0x9E3779B9u;
	a *= 0x85EBCA6Bu;
	return a - 0xDEADBEEFu;
}

} // namespace

int main(int argc, char **argv)
{
	const char *form = argc > 1 ? argv[1] : "";
	if (strcmp(form, "truncation") == 0) {
		uint32_t n = big;
		printf("%u\n", n);
	} else if (strcmp(form, "sign_change") == 0) {
		size_t n = minus_one;
		printf("%zu\n", n);
	} else if (strcmp(form, "unsigned_wrap") == 0) {
		uint32_t n = top + 2u;
		printf("%u\n", n);
	} else if (strcmp(form, "unsigned_decrement") == 0) {
		uint32_t n = zero;
		n--;
		printf("%u\n", n);
	} else if (strcmp(form, "wrap_helpers") == 0) {
		uint32_t a = korvi::wrap_add<uint32_t>(top, 2u), b = korvi::wrap_sub<uint32_t>(zero, 1u);
		uint64_t c = korvi::wrap_mul<uint64_t>(big, 0xFFFFFFFFFFull);
		printf("ok %u %u %llu\n", a, b, (unsigned long long)c);
	} else if (strcmp(form, "modular_function") == 0) {
		printf("ok %u\n", mix(top));
	} else {
		fprintf(stderr, "unknown form\n");
		return 2;
	}
	return 0;
}
