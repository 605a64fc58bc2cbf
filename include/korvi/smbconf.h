/* The configuration API: one interface over configurations of shares (sections) with named text parameters and
 * an include list, kept in a text file (read-only) or under a registry key. Every function returns an sbcErr
 * and writes its out arguments only on success; what it hands out hangs on the memory parent the caller passes.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SMBCONF_H
#define KORVI_SMBCONF_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/param_smbconf.h>

#ifdef __cplusplus
extern "C" {
#endif

/* sbcErr, struct smbconf_csn, struct smbconf_service: <korvi/param_smbconf.h> */

/* A back-end: 22 operations in this order. */
struct smbconf_ops {
	sbcErr (*init)(struct smbconf_ctx *ctx, const char *path);
	int (*shutdown)(struct smbconf_ctx *ctx);
	bool (*requires_messaging)(struct smbconf_ctx *ctx);
	bool (*is_writeable)(struct smbconf_ctx *ctx);
	sbcErr (*open_conf)(struct smbconf_ctx *ctx);
	int (*close_conf)(struct smbconf_ctx *ctx);
	void (*get_csn)(struct smbconf_ctx *ctx, struct smbconf_csn *csn, const char *service, const char *param);
	sbcErr (*drop)(struct smbconf_ctx *ctx);
	sbcErr (*get_share_names)(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
	                          char ***share_names);
	bool (*share_exists)(struct smbconf_ctx *ctx, const char *service);
	sbcErr (*create_share)(struct smbconf_ctx *ctx, const char *service);
	sbcErr (*get_share)(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *servicename,
	                    struct smbconf_service **service);
	sbcErr (*delete_share)(struct smbconf_ctx *ctx, const char *servicename);
	sbcErr (*set_parameter)(struct smbconf_ctx *ctx, const char *service, const char *param, const char *valstr);
	sbcErr (*get_parameter)(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *service, const char *param,
	                        char **valstr);
	sbcErr (*delete_parameter)(struct smbconf_ctx *ctx, const char *service, const char *param);
	sbcErr (*get_includes)(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *service, uint32_t *num_includes,
	                       char ***includes);
	sbcErr (*set_includes)(struct smbconf_ctx *ctx, const char *service, uint32_t num_includes,
	                       const char **includes);
	sbcErr (*delete_includes)(struct smbconf_ctx *ctx, const char *service);
	sbcErr (*transaction_start)(struct smbconf_ctx *ctx);
	sbcErr (*transaction_commit)(struct smbconf_ctx *ctx);
	sbcErr (*transaction_cancel)(struct smbconf_ctx *ctx);
};

/* One open configuration ("struct smbconf_ctx"); freeing it runs the back-end's shutdown first. */
struct smbconf_ctx {
	char *path;
	const struct smbconf_ops *ops;
	void *backend_data;
};

/* ---- back-ends ---- */

/* Opens the text file path read-only and parses it. On a parse or file error the context is still written to
 * *conf_ctx (the caller frees it) and the error returned; a NULL path gives SBC_ERR_BADFILE and no context. */
KORVI_EXPORT sbcErr smbconf_init_txt(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx,
                                     const char *path) KORVI_NOEXCEPT;
/* Opens the configuration under the registry key path (NULL: "HKLM\\SOFTWARE\\Korvi\\smbconf") with an
 * administrator token; the context is the caller's, under mem_ctx. On failure nothing is handed out.
 * The registry is the file "registry.kvf" in the state directory (`state directory` of the loaded
 * configuration, README "Default paths"), made when missing, and the key path with it. Other processes may
 * open the same file at once: a change waits for another process's transaction, and one whose share that
 * transaction deleted fails with SBC_ERR_NO_SUCH_SERVICE. */
KORVI_EXPORT sbcErr smbconf_init_reg(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx,
                                     const char *path) KORVI_NOEXCEPT;
/* The registry back-end's operations (static; never freed). */
KORVI_EXPORT extern const struct smbconf_ops smbconf_ops_reg;
/* True for a parameter of the table that may be kept in the registry (not "include", "includes", "config
 * backend", "state directory", "lock directory" nor "lock dir", in any case and spacing). Allocates nothing. */
KORVI_EXPORT bool smbconf_reg_parameter_is_valid(const char *param_name) KORVI_NOEXCEPT;

/* Allocates a context under mem_ctx with ops and runs ops->init; on failure frees it and leaves *conf_ctx. */
KORVI_EXPORT sbcErr smbconf_init_internal(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx, const char *path,
                                          const struct smbconf_ops *ops) KORVI_NOEXCEPT;
/* Grows *array under mem_ctx to idx + 1 entries and stores a copy of string (or NULL) at idx; on
 * SBC_ERR_NOMEM the array still holds its former entries. */
KORVI_EXPORT sbcErr smbconf_add_string_to_array(HPOOL_CTX *mem_ctx, char ***array, uint32_t idx,
                                                const char *string) KORVI_NOEXCEPT;
/* The first position holding string (case-insensitive; a NULL string finds the first NULL entry). */
KORVI_EXPORT bool smbconf_find_in_array(const char *string, char **list, uint32_t num_entries,
                                        uint32_t *entry) KORVI_NOEXCEPT;
/* The last position holding string (case-insensitive); a NULL string never matches. */
KORVI_EXPORT bool smbconf_reverse_find_in_array(const char *string, char **list, uint32_t num_entries,
                                                uint32_t *entry) KORVI_NOEXCEPT;

/* ---- the API ---- */

/* A static string naming the code ("unknown sbcErr value" for others); never freed by the caller. */
KORVI_EXPORT const char *sbcErrorString(sbcErr error) KORVI_NOEXCEPT;
/* Frees the context (the back-end shuts down first); never fails. */
KORVI_EXPORT void smbconf_shutdown(struct smbconf_ctx *ctx) KORVI_NOEXCEPT;
/* True when the store's sequence number moved since csn (which is updated); NULL csn: false, nothing asked. */
KORVI_EXPORT bool smbconf_changed(struct smbconf_ctx *ctx, struct smbconf_csn *csn, const char *service,
                                  const char *param) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbconf_backend_requires_messaging(struct smbconf_ctx *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbconf_is_writeable(struct smbconf_ctx *ctx) KORVI_NOEXCEPT;
/* Removes every share; SBC_ERR_NOT_SUPPORTED on a read-only store. */
KORVI_EXPORT sbcErr smbconf_drop(struct smbconf_ctx *ctx) KORVI_NOEXCEPT;
/* Every share, each with its parameters, as one array under mem_ctx (NULL when there are none). On failure
 * nothing is handed out. */
KORVI_EXPORT sbcErr smbconf_get_config(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
                                       struct smbconf_service ***services) KORVI_NOEXCEPT;
/* The share names under mem_ctx (NULL when there are none); a NULL entry is the unnamed share. */
KORVI_EXPORT sbcErr smbconf_get_share_names(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
                                            char ***share_names) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbconf_share_exists(struct smbconf_ctx *ctx, const char *servicename) KORVI_NOEXCEPT;
/* SBC_ERR_FILE_EXISTS for an existing share, whatever the store. */
KORVI_EXPORT sbcErr smbconf_create_share(struct smbconf_ctx *ctx, const char *servicename) KORVI_NOEXCEPT;
/* Creates the share with all its parameters and includes in one transaction: all or nothing. */
KORVI_EXPORT sbcErr smbconf_create_set_share(struct smbconf_ctx *ctx, struct smbconf_service *service) KORVI_NOEXCEPT;
/* One share under mem_ctx; SBC_ERR_NO_SUCH_SERVICE when missing. */
KORVI_EXPORT sbcErr smbconf_get_share(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *servicename,
                                      struct smbconf_service **service) KORVI_NOEXCEPT;
/* SBC_ERR_NO_SUCH_SERVICE when missing, before the store is asked. */
KORVI_EXPORT sbcErr smbconf_delete_share(struct smbconf_ctx *ctx, const char *servicename) KORVI_NOEXCEPT;
/* Stores the parameter under its canonical name: a synonym is stored as the parameter it stands for, an
 * inverted one with the value turned ("writeable = yes" is stored as "read only = no", and a later get of
 * "writeable" gives SBC_ERR_INVALID_PARAM: ask for "read only"). SBC_ERR_INVALID_PARAM for a name the
 * parameter table does not know, one the registry may not hold (smbconf_reg_parameter_is_valid), a global
 * parameter in another share than "global", or a NULL value. The value itself is not checked against the
 * parameter's type ("read only = perhaps" is stored as given); what reads the configuration later judges
 * it. SBC_ERR_NO_SUCH_SERVICE when the share is missing (also when another process deleted it while this
 * call waited for the store); SBC_ERR_NOT_SUPPORTED on a read-only store. */
KORVI_EXPORT sbcErr smbconf_set_parameter(struct smbconf_ctx *ctx, const char *service, const char *param,
                                          const char *valstr) KORVI_NOEXCEPT;
/* The global shortcuts create the share "global" first when it is missing. */
KORVI_EXPORT sbcErr smbconf_set_global_parameter(struct smbconf_ctx *ctx, const char *param,
                                                 const char *val) KORVI_NOEXCEPT;
/* The value, a string under mem_ctx; SBC_ERR_INVALID_PARAM when not set. The name is taken as given: a
 * parameter set through a synonym is found under its canonical name only (smbconf_set_parameter). */
KORVI_EXPORT sbcErr smbconf_get_parameter(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *service,
                                          const char *param, char **valstr) KORVI_NOEXCEPT;
KORVI_EXPORT sbcErr smbconf_get_global_parameter(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *param,
                                                 char **valstr) KORVI_NOEXCEPT;
/* Deleting a parameter the share does not hold is no error: SBC_ERR_OK, nothing changed. The name is taken
 * as given, not made canonical: deleting a synonym ("writeable") deletes nothing; name the parameter it is
 * stored as ("read only"). */
KORVI_EXPORT sbcErr smbconf_delete_parameter(struct smbconf_ctx *ctx, const char *service,
                                             const char *param) KORVI_NOEXCEPT;
KORVI_EXPORT sbcErr smbconf_delete_global_parameter(struct smbconf_ctx *ctx, const char *param) KORVI_NOEXCEPT;
/* The include list under mem_ctx (NULL when empty). */
KORVI_EXPORT sbcErr smbconf_get_includes(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *service,
                                         uint32_t *num_includes, char ***includes) KORVI_NOEXCEPT;
KORVI_EXPORT sbcErr smbconf_get_global_includes(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_includes,
                                                char ***includes) KORVI_NOEXCEPT;
KORVI_EXPORT sbcErr smbconf_set_includes(struct smbconf_ctx *ctx, const char *service, uint32_t num_includes,
                                         const char **includes) KORVI_NOEXCEPT;
KORVI_EXPORT sbcErr smbconf_set_global_includes(struct smbconf_ctx *ctx, uint32_t num_includes,
                                                const char **includes) KORVI_NOEXCEPT;
KORVI_EXPORT sbcErr smbconf_delete_includes(struct smbconf_ctx *ctx, const char *service) KORVI_NOEXCEPT;
KORVI_EXPORT sbcErr smbconf_delete_global_includes(struct smbconf_ctx *ctx) KORVI_NOEXCEPT;
/* Creates the share "global" when it is missing. */
KORVI_EXPORT sbcErr smbconf_ensure_global(struct smbconf_ctx *ctx) KORVI_NOEXCEPT;
/* Transactions are the store's: the registry nests them, the text store accepts and ignores them. */
KORVI_EXPORT sbcErr smbconf_transaction_start(struct smbconf_ctx *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT sbcErr smbconf_transaction_commit(struct smbconf_ctx *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT sbcErr smbconf_transaction_cancel(struct smbconf_ctx *ctx) KORVI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
