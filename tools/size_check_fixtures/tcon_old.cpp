// The tree connect's password length: cut from the text's length to an
// int, and from the converted length to the 16-bit word.
#include <cstddef>
#include <cstdint>
#include <cstring>

uint16_t plaintext_pw_len(size_t converted)
{
	uint16_t pw_len = 0;
	pw_len = uint16_t(converted); // expect (i)
	return pw_len;
}

int password_len(const char *pass)
{
	int passlen = pass != nullptr ? int(strlen(pass)) + 1 : 0; // expect (i)
	return passlen;
}
