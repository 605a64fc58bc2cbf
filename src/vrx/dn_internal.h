// Helpers the DN parser and the DN edits share.
#pragma once

#include <cstddef>
#include <cstdint>

struct vrx_dn;
struct vrx_dn_component;

namespace korvi::vrx {

bool dn_parse(struct vrx_dn *dn) noexcept;
bool dn_fold_components(struct vrx_dn *dn) noexcept;
// Folds the last count components of dn (all of them when it has no more),
// leaving casefold_valid as it was unless every one is then folded; false
// when the DN does not parse or memory ran out (no folds are then kept).
bool dn_fold_last_components(struct vrx_dn *dn, unsigned int count) noexcept;
// Frees every component's folded forms and clears casefold_valid.
void dn_drop_folds(struct vrx_dn *dn) noexcept;
void dn_drop_components(struct vrx_dn *dn) noexcept;
// Whether a component's name or value lies in the DN's block of parsed
// strings (it is freed with that block, never on its own).
bool dn_owns_string(const struct vrx_dn *dn, const void *p) noexcept;
// Frees a component's string unless the DN's block of parsed strings holds
// it.
void dn_free_string(const struct vrx_dn *dn, void *p) noexcept;
// Frees a component's name, value and folded forms (dn_free_string).
void dn_free_component(struct vrx_dn *dn, struct vrx_dn_component *c) noexcept;
// Drops the extended text and the extended components.
void dn_drop_extended(struct vrx_dn *dn) noexcept;
void dn_drop_extended_components_only(struct vrx_dn *dn) noexcept;
// Copies name, value and (when present) the folded forms under mem_ctx;
// on failure leaves nothing behind and dst zeroed.
bool dn_copy_component(void *mem_ctx, struct vrx_dn_component *dst, const struct vrx_dn_component *src) noexcept;
// Frees the linearized text unless it is the one vrx_dn_from_vrx_val()
// kept in the DN's block.
void dn_free_text(struct vrx_dn *dn) noexcept;
// Writes the escaped value and a NUL; dst needs 3 * len + 1 bytes.
size_t dn_escape_into(char *dst, const uint8_t *src, size_t len) noexcept;

} // namespace korvi::vrx
