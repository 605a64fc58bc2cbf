// What ties logging to the rest of the system: reloading the settings from
// the configuration, the debug-level messages between processes, and the
// display output of command-line code.
//
// The configuration and messaging subsystems are reached through the two
// operation tables of debug_internal.h, which those subsystems install when
// the library is loaded (the configuration's table is the lp_* accessors,
// see src/param/install.cpp). The unit test swaps in a table of its own.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include "util/log/debug_internal.h"

namespace {

const korvi::util::log::config_ops *config = nullptr;
const korvi::util::log::messaging_ops *messaging = nullptr;

FILE *display_stream = nullptr;

} // namespace

namespace korvi::util::log {

const config_ops *set_config_ops(const config_ops *ops)
{
	const config_ops *old = config;
	config = ops;
	return old;
}

const messaging_ops *set_messaging_ops(const messaging_ops *ops)
{
	const messaging_ops *old = messaging;
	messaging = ops;
	return old;
}

void debug_message(struct messaging_context *, const void *sender, const DATA_BLOB *data)
{
	uint32_t sender_pid = messaging != nullptr ? messaging->sender_pid(sender) : 0;
	unsigned my_pid = (unsigned)getpid();

	if (data == nullptr || data->length == 0 || data->data == nullptr || data->data[data->length - 1] != '\0') {
		DEBUG(1, ("Invalid debug message from pid %u to pid %u\n", (unsigned)sender_pid, my_pid));
		return;
	}
	const char *params_str = (const char *)data->data;
	DEBUG(3,
	      ("INFO: Remote set of debug to `%s'  (pid %u from pid %u)\n", params_str, my_pid, (unsigned)sender_pid));
	debug_parse_levels(params_str);
}

void debuglevel_message(struct messaging_context *msg_ctx, const void *sender, const DATA_BLOB *)
{
	char *message = debug_list_class_names_and_levels();
	if (message == nullptr) {
		DEBUG(0, ("debuglevel_message - debug_list_class_names_and_levels returned NULL\n"));
		return;
	}
	char idbuf[64] = "";
	if (messaging != nullptr)
		messaging->sender_text(sender, idbuf, sizeof(idbuf));
	DEBUG(1, ("INFO: Received REQ_DEBUGLEVEL message from PID %s\n", idbuf));
	if (messaging != nullptr)
		messaging->send(msg_ctx, sender, MSG_DEBUGLEVEL, (const uint8_t *)message, strlen(message) + 1);
	_hpool_free(message, __location__);
}

} // namespace korvi::util::log

using namespace korvi::util::log;

extern "C" {

KORVI_EXPORT bool reopen_logs(void) noexcept
{
	if (config != nullptr && config->loaded()) {
		HPOOL_CTX *frame = _hpool_tos(__location__);
		char *logfile = config->logfile(frame);
		debug_set_logfile(logfile);

		struct debug_settings settings;
		memset(&settings, 0, sizeof(settings));
		settings.max_log_size = config->max_log_size();
		settings.timestamp_logs = config->timestamp_logs();
		settings.debug_prefix_timestamp = config->debug_prefix_timestamp();
		settings.debug_hires_timestamp = config->debug_hires_timestamp();
		settings.debug_pid = config->debug_pid();
		settings.debug_uid = config->debug_uid();
		settings.debug_class = config->debug_class();

		char *logging = config->logging(frame);
		debug_set_settings(&settings, logging, config->syslog(), config->syslog_only());
		_hpool_free(logging, __location__);
		_hpool_free(logfile, __location__);
	}
	return reopen_logs_internal();
}

KORVI_EXPORT void debug_register_msgs(struct messaging_context *msg_ctx) noexcept
{
	if (messaging == nullptr)
		return;
	messaging->register_handler(msg_ctx, MSG_DEBUG, debug_message);
	messaging->register_handler(msg_ctx, MSG_REQ_DEBUGLEVEL, debuglevel_message);
}

KORVI_EXPORT int d_fprintf(FILE *f, const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	int ret = vfprintf(f, format, ap);
	va_end(ap);
	return ret;
}

KORVI_EXPORT int d_printf(const char *format, ...) noexcept
{
	if (display_stream == nullptr)
		display_stream = stdout;
	va_list ap;
	va_start(ap, format);
	int ret = vfprintf(display_stream, format, ap);
	va_end(ap);
	return ret;
}

KORVI_EXPORT void display_set_stderr(void) noexcept
{
	display_stream = stderr;
}

} // extern "C"
