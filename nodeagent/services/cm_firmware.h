// Firmware maintenance driven by the master's notifications: the router's
// firmware service is asked through the service controller to look for new
// firmware, download it and install it; its progress is read from its
// webs_state_* settings, the node's status kept in cfg_fwstatus and
// reported to the master as REQ_FWSTAT.
#ifndef NODEAGENT_CM_FIRMWARE_H
#define NODEAGENT_CM_FIRMWARE_H

#include <atomic>
#include <string>

// Status codes (cfg_fwstatus, "fwStatus").
enum cm_fwStatus {
	FW_STATUS_STARTED = 1,
	FW_STATUS_NO_INFO = 2,
	FW_STATUS_DOWNLOAD_FAILED = 3,
	FW_STATUS_DOWNLOAD_ERROR3 = 4,
	FW_STATUS_CHECKING = 5,
	FW_STATUS_DOWNLOADING = 6,
	FW_STATUS_NEW_FIRMWARE = 7,
	FW_STATUS_DOWNLOADED = 8,
	FW_STATUS_UP_TO_DATE = 9,
};

#define CM_FW_IMAGE "/tmp/linux.trx"
#define CM_FW_NEW_VERSION_FILE "/tmp/new_fw_version"
constexpr int CM_FWSTAT_MAX = 127;  // longest REQ_FWSTAT text
constexpr int CM_FW_VERSION_MAX = 64;

extern std::atomic<int> fwCheckCancel;
extern std::atomic<int> fwDownloadCancel;
extern std::atomic<int> fwUpgradeStarted;

// Notify types 8 to 15.
void cm_doFirmwareCheck(const char *message);
void cm_doFirmwareDownload();
void cm_doFwCheckStatusReport();
void cm_doFwDownloadStatusReport();
void cm_doFirmwareUpgrade();
void cm_cancelFirmwareCheck();
void cm_cancelFirmwareUpgrade();
void cm_clearFwInProgress();

// Thread bodies (arg unused); each detaches itself.
void *cm_checkFirmware(void *arg);
void *cm_downloadFirmware(void *arg);
void *cm_reportFwCheckStatus(void *arg);
void *cm_reportFwDownloadStatus(void *arg);

// Sends REQ_FWSTAT while a firmware operation is in progress; version is
// used with code 7 only and may be NULL. 1 when sent.
int cm_sendFirmwareStatus(int code, const char *version);

// The REQ_FWSTAT text; empty when it would not fit CM_FWSTAT_MAX.
std::string cm_fwStatusText(int code, const char *mac, const char *version, const char *model);
// The version text of a webs_state_info value ("5102_120_40001" gives
// "5.1.0.2.120_40001"); false when the value has fewer than three fields or
// the first has fewer than four characters.
bool cm_fwVersionText(const char *info, std::string *out);

// Test seam: the pause after the check request and the poll steps (ms).
void cm_setFirmwareStepsForTest(int settleMs, int checkStepMs, int downloadStepMs);

#endif
