// Internals of the logging facility shared between its files and its tests.
#pragma once

#include <cstdint>
#include <korvi/data_blob.h>
#include <korvi/debug.h>

namespace korvi::util::log {

// The system-log calls, replaceable so that tests can watch what would
// reach the system log without touching the machine's one.
struct syslog_ops {
	void (*open)(const char *ident, int option, int facility);
	void (*log)(int priority, const char *format, const char *text);
	void (*close)();
};
const syslog_ops *set_syslog_ops(const syslog_ops *ops);

// Current levels of the "file" and "syslog" back-ends (-1 = off).
int backend_level(const char *name);
enum debug_logtype logtype();
int current_fd();

// Priority passed to syslog for a message level.
int syslog_priority(int level);

// The configuration accessors that reopen_logs reads, installed by the
// configuration area at library load.
struct config_ops {
	bool (*loaded)();
	char *(*logfile)(void *mem_ctx);
	char *(*logging)(void *mem_ctx);
	int (*max_log_size)();
	bool (*timestamp_logs)();
	bool (*debug_prefix_timestamp)();
	bool (*debug_hires_timestamp)();
	bool (*debug_pid)();
	bool (*debug_uid)();
	bool (*debug_class)();
	int (*syslog)();
	bool (*syslog_only)();
};
const config_ops *set_config_ops(const config_ops *ops);

// The messaging calls debug_register_msgs needs, installed by the messaging
// subsystem. "sender" points at the sender's server id record, which only
// the messaging side knows.
using debug_msg_handler = void (*)(struct messaging_context *msg_ctx, const void *sender, const DATA_BLOB *data);
struct messaging_ops {
	void (*register_handler)(struct messaging_context *msg_ctx, uint32_t msg_type, debug_msg_handler handler);
	uint32_t (*sender_pid)(const void *sender);
	// the short text form of the server id, NUL-terminated within buflen
	void (*sender_text)(const void *sender, char *buf, size_t buflen);
	// the result is not examined
	void (*send)(struct messaging_context *msg_ctx, const void *dest, uint32_t msg_type, const uint8_t *buf,
	             size_t len);
};
const messaging_ops *set_messaging_ops(const messaging_ops *ops);

constexpr uint32_t MSG_DEBUG = 1;
constexpr uint32_t MSG_REQ_DEBUGLEVEL = 5;
constexpr uint32_t MSG_DEBUGLEVEL = 6;

// The two message handlers, reachable for the messaging side and tests.
void debug_message(struct messaging_context *msg_ctx, const void *sender, const DATA_BLOB *data);
void debuglevel_message(struct messaging_context *msg_ctx, const void *sender, const DATA_BLOB *data);

} // namespace korvi::util::log
