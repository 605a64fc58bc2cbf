// The hand-written wire forms the generated DCOM and WMI code binds by name
// that are not exported: the dual binding list inside an object reference
// and the conformant string of the WMI calls. (Read inside the generated
// headers' C block, hence the explicit linkage.)
#pragma once

extern "C++" {
struct DUALSTRINGARRAY;
struct BSTR;

// The two uint16 counts (computed from the lists on push, ignored on
// pull), then the lists as ndr_push_DUALSTRINGARRAY writes them.
enum ndr_err_code ndr_push_OBJREF_DUALSTRINGARRAY(struct ndr_push *ndr, int ndr_flags,
                                                  const struct DUALSTRINGARRAY *r) noexcept;
enum ndr_err_code ndr_pull_OBJREF_DUALSTRINGARRAY(struct ndr_pull *ndr, int ndr_flags,
                                                  struct DUALSTRINGARRAY *r) noexcept;
void ndr_print_OBJREF_DUALSTRINGARRAY(struct ndr_print *ndr, const char *name,
                                      const struct DUALSTRINGARRAY *r) noexcept;

// size, the marker word, offset 0, length and the terminated UTF-16 units
// (size and length 0 for a NULL text, which pulls back as an empty one).
enum ndr_err_code ndr_push_wmi_BSTR(struct ndr_push *ndr, int ndr_flags, const struct BSTR *r) noexcept;
enum ndr_err_code ndr_pull_wmi_BSTR(struct ndr_pull *ndr, int ndr_flags, struct BSTR *r) noexcept;
void ndr_print_wmi_BSTR(struct ndr_print *ndr, const char *name, const struct BSTR *r) noexcept;
}
