/*
 * Runs the master's firmware requests against the router's firmware service through nvram settings
 * and service-controller notifications. Each check or download runs on a detached thread and first
 * claims cm_ctx.firmwareCheck, so only one runs at a time. The thread starts the service, polls
 * its webs_state_* settings until done or cancelled, turns them into a status code, stores it in
 * cfg_fwstatus and reports it as REQ_FWSTAT. Reports are sent only while the flag is held.
 * Upgrade, cancel and clear release the flag, and the cancel flags end the polling loops.
 */
#include "cm_firmware.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <memory>
#include <pthread.h>
#include <unistd.h>

#include "cm_agent.h"
#include "cm_dispatch.h"
#include "cm_files.h"
#include "cm_holders.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

// Written by the cancel handlers and read by the running threads; atomics let them cross threads
// without a lock.
std::atomic<int> fwCheckCancel{0};
std::atomic<int> fwDownloadCancel{0};
std::atomic<int> fwUpgradeStarted{0};

namespace {

// Timing defaults in milliseconds, replaced only through cm_setFirmwareStepsForTest.
std::atomic<int> g_settleMs{3000};
std::atomic<int> g_checkStepMs{500};
std::atomic<int> g_downloadStepMs{3000};

std::string nv(const char *key)
{
	return nvram_get_or_empty(key);
}

// The firmware service has left usable version information.
bool info_ready()
{
	// All three are required: the service has finished, reported no error and left a non-empty
	// info text to parse.
	return nvram_get_int("webs_state_update") != 0 && nvram_get_int("webs_state_error") == 0 &&
	       !nv("webs_state_info").empty();
}

void set_status(int code)
{
	nvram_set_int("cfg_fwstatus", code);
}

// Sleeps up to ms in short steps; false when the agent stops meanwhile.
bool pause_ms(int ms)
{
	// Example: ms 250 sleeps 100, 100, then 50 ms, checking for a stop before each step.
	for (int slept = 0; slept < ms; slept += 100) {
		if (cm_stopPending())
			return false;
		usleep(static_cast<useconds_t>(std::min(100, ms - slept)) * 1000);
	}
	return !cm_stopPending();
}

// Sets the setting to value when it is unset or different; true when it
// changed.
bool sync_setting(json_object *root, const char *member, const char *key)
{
	json_object *v = nullptr;
	// A missing member leaves the setting as it is and does not count as a change.
	if (!json_object_object_get_ex(root, member, &v))
		return false;
	const char *text = json_object_get_string(v);
	if (!text)
		return false;
	const char *cur = nvram_get(key);
	// An equal value returns false, so the caller can skip an nvram commit.
	if (cur && std::strcmp(cur, text) == 0)
		return false;
	nvram_set(key, text);
	return true;
}

// The firmware operations let one run at a time: the first to set the
// flag goes on, the rest end.
bool take_firmware_flag()
{
	int expected = 0;
	// Succeeds only when the flag is 0, setting it to 1 atomically. Two threads started together
	// cannot both win.
	return cm_ctx.firmwareCheck.compare_exchange_strong(expected, 1);
}

void start_thread(void *(*fn)(void *))
{
	if (!cm_startDetached(fn, nullptr))
		CM_LOG("could not create thread !!!\n");
}

} // namespace

void cm_setFirmwareStepsForTest(int settleMs, int checkStepMs, int downloadStepMs)
{
	// The settle time may be 0, meaning no pause. Poll steps must be positive, and any other value
	// restores the default.
	g_settleMs = settleMs >= 0 ? settleMs : 3000;
	g_checkStepMs = checkStepMs > 0 ? checkStepMs : 500;
	g_downloadStepMs = downloadStepMs > 0 ? downloadStepMs : 3000;
}

bool cm_fwVersionText(const char *info, std::string *out)
{
	out->clear();
	if (!info)
		return false;
	const std::string all(info);
	const size_t u1 = all.find('_');
	if (u1 == std::string::npos)
		return false;
	const size_t u2 = all.find('_', u1 + 1);
	if (u2 == std::string::npos)
		return false;
	// Example: "3004_386_51234-gabc" gives firmVer "3004", buildNo "386" and extendNo
	// "51234-gabc", printed as "3.0.0.4.386_51234-gabc".
	std::string firmVer = all.substr(0, u1).substr(0, 7);
	std::string buildNo = all.substr(u1 + 1, u2 - u1 - 1).substr(0, 7);
	std::string extendNo = all.substr(u2 + 1);
	// The third field ends at the first blank; fields are capped at 7, 7 and 31 characters.
	const size_t ws = extendNo.find_first_of(" \t\r\n");
	if (ws != std::string::npos)
		extendNo.resize(ws);
	extendNo = extendNo.substr(0, 31);
	// Four characters of firmVer make the dotted part; a shorter one has
	// no version to give (and no character to print).
	if (firmVer.size() < 4 || buildNo.empty() || extendNo.empty())
		return false;
	// At the caps the text is 8 + 7 + 1 + 31 = 47 characters, which fits the 65-byte buffer.
	char buf[CM_FW_VERSION_MAX + 1];
	std::snprintf(buf, sizeof(buf), "%c.%c.%c.%c.%s_%s", firmVer[0], firmVer[1], firmVer[2],
		      firmVer[3], buildNo.c_str(), extendNo.c_str());
	*out = buf;
	return true;
}

std::string cm_fwStatusText(int code, const char *mac, const char *version, const char *model)
{
	JsonPtr o(json_object_new_object());
	if (!o)
		return std::string();
	json_object_object_add(o.get(), "fwStatus", json_object_new_int(code));
	json_object_object_add(o.get(), "mac", json_object_new_string(mac ? mac : ""));
	// The version and model are included only in a new-firmware report that has a version.
	if (code == FW_STATUS_NEW_FIRMWARE && version && *version) {
		json_object_object_add(o.get(), "fwver", json_object_new_string(version));
		json_object_object_add(o.get(), "frs_model_name", json_object_new_string(model ? model : ""));
	}
	const char *text = json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN |
								     JSON_C_TO_STRING_NOSLASHESCAPE);
	// An over-long text becomes empty rather than cut, so the caller sends nothing.
	if (!text || std::strlen(text) > static_cast<size_t>(CM_FWSTAT_MAX))
		return std::string();
	return text;
}

int cm_sendFirmwareStatus(int code, const char *version)
{
	// Reports are sent only while an operation holds the flag. Once upgrade or cancel has cleared
	// it, late threads stay silent.
	if (!cm_ctx.firmwareCheck.load()) {
		CM_LOG("Don't send status out!\n");
		return 0;
	}
	const std::string model = nv("webs_state_odm");
	const std::string mac = get_lan_hwaddr() ? get_lan_hwaddr() : "";
	const std::string text = cm_fwStatusText(code, mac.c_str(), version, model.c_str());
	if (text.empty()) {
		// A cut text would not be JSON: nothing goes out.
		CM_LOG("status text longer than %d characters, not sent\n", CM_FWSTAT_MAX);
		return 0;
	}
	CM_LOG("firmware status (%s)\n", text.c_str());
	if (cm_sendTcpPacket(REQ_FWSTAT, text.c_str()) == 0) {
		CM_LOG("Fail to send TCP packet!\n");
		return 0;
	}
	return 1;
}

void cm_doFirmwareCheck(const char *message)
{
	// A missing or non-object message skips the settings sync, but the check still starts.
	JsonPtr root(message ? json_tokener_parse(message) : nullptr);
	if (root && json_object_is_type(root.get(), json_type_object)) {
		const bool sq = sync_setting(root.get(), "apps_sq_path", "apps_sq");
		const bool enable = sync_setting(root.get(), "auto_upgrade_enable", "webs_update_enable");
		const bool beta = sync_setting(root.get(), "beta_path", "webs_update_beta");
		// A beta-path change also clears webs_update_ts before committing. Other changes commit
		// without clearing it.
		if (beta) {
			nvram_set("webs_update_ts", "");
			nvram_commit();
		} else if (sq || enable) {
			nvram_commit();
		}
	}
	start_thread(cm_checkFirmware);
}

void *cm_checkFirmware(void *)
{
	pthread_detach(pthread_self());
	if (!take_firmware_flag()) {
		CM_LOG("exit firmware check\n");
		return nullptr;
	}
	// The cancel flag is cleared here, before the service is asked: a
	// cancel that arrives while the request runs still ends the check.
	fwCheckCancel = 0;
	set_status(FW_STATUS_STARTED);
	if (access(CM_FW_NEW_VERSION_FILE, F_OK) == 0) {
		CM_LOG("%s exist, delete it\n", CM_FW_NEW_VERSION_FILE);
		cm_removeOutsideFile(CM_FW_NEW_VERSION_FILE);
	}
	nvram_set("webs_update_trigger", "CONFLUO");
	// Unsetting it makes the poll below wait for the service's new result, not an earlier one.
	nvram_unset("webs_state_update");
	notify_rc_and_wait("start_fw_check");
	bool cancelled = false;
	// With the default 3000 ms this is 30 steps of 100 ms. A cancel ends the wait early, and an
	// agent stop ends the thread without a status.
	for (int waited = 0; waited < g_settleMs.load() && !cancelled; waited += 100) {
		if (!pause_ms(100))
			return nullptr;
		cancelled = fwCheckCancel.load() != 0;
	}
	// The only exits are completion, a cancel or an agent stop; there is no timeout.
	for (;;) {
		if (nvram_get_int("webs_state_update") == 1) {
			CM_LOG("firmware check done\n");
			break;
		}
		if (fwCheckCancel.load()) {
			CM_LOG("cancel firmware check\n");
			cancelled = true;
			break;
		}
		if (!pause_ms(g_checkStepMs.load()))
			return nullptr;
	}
	cm_milestone(cancelled ? "cancel firmware check\n" : "firmware check done\n");

	// NO_INFO stays unless the service's info is usable. A flag of 0 means up to date; a parsable
	// version means new firmware.
	int code = FW_STATUS_NO_INFO;
	std::string version;
	if (info_ready()) {
		if (nvram_get_int("webs_state_flag") == 0) {
			CM_LOG("no need to upgrade firmware\n");
			code = FW_STATUS_UP_TO_DATE;
		} else if (cm_fwVersionText(nv("webs_state_info").c_str(), &version)) {
			CM_LOG("can upgrade firmware\n");
			code = FW_STATUS_NEW_FIRMWARE;
		} else {
			CM_LOG("could not retrieve firmware information\n");
		}
	} else {
		CM_LOG("could not retrieve firmware information\n");
	}
	set_status(code);
	// After a cancel, the status is still stored but no report is sent.
	if (fwCheckCancel.load())
		return nullptr;
	cm_sendFirmwareStatus(code, version.c_str());
	return nullptr;
}

void cm_doFirmwareDownload()
{
	start_thread(cm_downloadFirmware);
}

void *cm_downloadFirmware(void *)
{
	pthread_detach(pthread_self());
	if (!take_firmware_flag()) {
		// The flags belong to the operation in progress: a second request
		// leaves them alone.
		CM_LOG("exit firmware download\n");
		return nullptr;
	}
	fwDownloadCancel = 0;
	// Both flags are reset only by the thread that won the flag.
	fwUpgradeStarted = 0;
	set_status(FW_STATUS_STARTED);
	// An image from an earlier download is removed before this one starts.
	cm_removeOutsideFile(CM_FW_IMAGE);
	int code;
	if (info_ready()) {
		if (nvram_get_int("webs_state_flag") != 0) {
			// cm_cancelFirmwareUpgrade signals process 1 only when this is set.
			fwUpgradeStarted = 1;
			// Unsetting it makes the loop below wait for this download's completion.
			nvram_unset("webs_state_upgrade");
			notify_rc_and_wait("stop_upgrade;start_webs_upgrade 1");
			// Until the service says the download is over, or the master
			// cancels it.
			while (nvram_get_int("webs_state_upgrade") != 1 && !fwDownloadCancel.load()) {
				if (!pause_ms(g_downloadStepMs.load()))
					return nullptr;
			}
			if (nvram_get_int("webs_state_error") != 0) {
				CM_LOG("download failure\n");
				code = FW_STATUS_DOWNLOAD_FAILED;
			} else {
				code = FW_STATUS_DOWNLOADED;
			}
		} else {
			CM_LOG("no need to upgrade firmware\n");
			code = FW_STATUS_UP_TO_DATE;
		}
	} else {
		CM_LOG("could not retrieve firmware information\n");
		code = FW_STATUS_NO_INFO;
	}
	// A cancelled download neither stores nor reports a status.
	if (fwDownloadCancel.load()) {
		CM_LOG("download cancelled\n");
		return nullptr;
	}
	set_status(code);
	cm_sendFirmwareStatus(code, nullptr);
	return nullptr;
}

void cm_doFwCheckStatusReport()
{
	start_thread(cm_reportFwCheckStatus);
}

void *cm_reportFwCheckStatus(void *)
{
	pthread_detach(pthread_self());
	const int status = nvram_get_int("cfg_fwstatus");
	int code;
	// Example: info ready with webs_state_flag 1 and stored status 7 reports 7. With the info not
	// ready and status 1, it reports CHECKING (5).
	if (info_ready())
		code = nvram_get_int("webs_state_flag") == 0 ? FW_STATUS_UP_TO_DATE : status;
	else
		code = status == FW_STATUS_STARTED ? FW_STATUS_CHECKING : FW_STATUS_NO_INFO;
	cm_sendFirmwareStatus(code, nullptr);
	return nullptr;
}

void cm_doFwDownloadStatusReport()
{
	start_thread(cm_reportFwDownloadStatus);
}

void *cm_reportFwDownloadStatus(void *)
{
	pthread_detach(pthread_self());
	const int status = nvram_get_int("cfg_fwstatus");
	const int error = nvram_get_int("webs_state_error");
	int code;
	// Error 1 maps to 3 and error 3 maps to 4; other errors report the stored status. With no
	// error, a status of 1 or less (unset reads 0) reports DOWNLOADING (6). Otherwise the stored
	// status is reported, such as 8 after a completed download.
	if (error == 1)
		code = FW_STATUS_DOWNLOAD_FAILED;
	else if (error == 3)
		code = FW_STATUS_DOWNLOAD_ERROR3;
	else if (error != 0)
		code = status;
	else
		code = status <= FW_STATUS_STARTED ? FW_STATUS_DOWNLOADING : status;
	cm_sendFirmwareStatus(code, nullptr);
	return nullptr;
}

void cm_doFirmwareUpgrade()
{
	// The installer is started only after a completed download. Otherwise any partial image is
	// removed.
	if (nvram_get_int("cfg_fwstatus") == FW_STATUS_DOWNLOADED)
		notify_rc("restart_upgrade");
	else
		cm_removeOutsideFile(CM_FW_IMAGE);
	// Clearing the status and the flag ends the operation; later reports are not sent.
	nvram_unset("cfg_fwstatus");
	cm_ctx.firmwareCheck = 0;
}

void cm_cancelFirmwareCheck()
{
	// The flag is cleared first, so the running check's report is refused by
	// cm_sendFirmwareStatus, and fwCheckCancel ends its polling.
	cm_ctx.firmwareCheck = 0;
	fwCheckCancel = 1;
	notify_rc_and_wait("stop_fw_check");
	cm_removeOutsideFile(CM_FW_IMAGE);
}

void cm_cancelFirmwareUpgrade()
{
	fwDownloadCancel = 1;
	// The download's processes are stopped so the poll can end and the image can be removed.
	killall("wget", SIGTERM);
	killall("webs_download.sh", SIGTERM);
	cm_removeOutsideFile(CM_FW_IMAGE);
	cm_ctx.firmwareCheck = 0;
	if (fwUpgradeStarted.load()) {
		CM_LOG("stop upgrade (%d)\n", fwUpgradeStarted.load());
		kill(1, SIGTERM);
	}
}

void cm_clearFwInProgress()
{
	cm_ctx.firmwareCheck = 0;
}
