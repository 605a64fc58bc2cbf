// Server ids of this node and their liveness.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/messaging_dgm.h>
#include <korvi/serverid.h>
#include <korvi/util_general.h>

#include "db/msg/messaging_internal.h"
#include "param/param_kx3_internal.h"

namespace {

uint32_t my_vnn_value = NONCLUSTER_VNN;

uint32_t vnn_for_param()
{
	return my_vnn_value;
}

[[maybe_unused]] const bool vnn_installed = (korvi::param::set_my_vnn_hook(vnn_for_param), true);

} // namespace

namespace korvi::msg {

uint32_t my_vnn()
{
	return my_vnn_value;
}

} // namespace korvi::msg

struct server_id pid_to_procid(pid_t pid) noexcept
{
	uint64_t unique = 0;
	int ret = messaging_dgm_get_unique(pid, &unique);
	if (ret != 0) {
		DEBUG(3, ("%s: messaging_dgm_get_unique failed: %s\n", __func__, strerror(ret)));
		unique = 0;
	}
	return server_id{(uint64_t)pid, 0, my_vnn_value, unique};
}

pid_t procid_to_pid(const struct server_id *proc) noexcept
{
	return (pid_t)proc->pid;
}

bool procid_valid(const struct server_id *pid) noexcept
{
	return pid->pid != UINT64_MAX;
}

bool procid_is_local(const struct server_id *pid) noexcept
{
	return pid->vnn == my_vnn_value;
}

void set_my_vnn(uint32_t vnn) noexcept
{
	DEBUG(10, ("vnn pid %d = %u\n", (int)getpid(), (unsigned)vnn));
	my_vnn_value = vnn;
}

uint32_t get_my_vnn(void) noexcept
{
	return my_vnn_value;
}

bool serverid_exists(const struct server_id *id) noexcept
{
	if (!procid_is_local(id)) {
		return false; // no clustered daemon to ask
	}
	if (!process_exists_by_pid((pid_t)id->pid)) {
		return false;
	}
	if (id->unique_id == UINT64_MAX) {
		return true;
	}
	uint64_t unique;
	return messaging_dgm_get_unique((pid_t)id->pid, &unique) == 0 && unique == id->unique_id;
}
