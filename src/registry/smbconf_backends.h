// The configuration back-ends' tables, shared inside the area.
#pragma once

#include <korvi/smbconf.h>

namespace korvi::smbconf {

extern const struct smbconf_ops txt_backend_ops;

// Every share of a registry context, as smbconf_get_config gives them,
// read from the store's records in place. Only while the registry's
// all-record read lock is held (korvi::registry::read_all_begin) and for a
// context of smbconf_ops_reg itself: false when it cannot answer as the
// generic read would (another back-end, a key with a back-end of its own,
// the lock not held); the caller then reads share by share. True with
// *result the status otherwise.
bool reg_read_config(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
                     struct smbconf_service ***services, sbcErr *result) noexcept;

// The generic read: the back-end's share-name slot, then its share slot per
// name.
sbcErr read_config_by_shares(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
                             struct smbconf_service ***services) noexcept;

} // namespace korvi::smbconf
