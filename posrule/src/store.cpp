// Settings, configuration, the stored location and its update rule, error
// texts and the scheduler wrappers.
#include "cvx_host.h"
#include "log.h"
#include "posrule.h"
#include "text.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Wraps nvram for typed settings and for the cached location, which is kept in eight keys read by
// posrule_read_location and written by save_location. posrule_update_location stores a valid new
// fix when the cache is unreadable or invalid; otherwise it stores it only when the fix's quality
// score is lower by more than 0.01. posrule_config_init sets the log level and socket settings
// from nvram. Result codes map to texts, and scheduler codes become POSRULE codes. The static
// asserts fix the wire layouts the other files copy with memcpy.
static_assert(sizeof(posrule_location) == 64, "location is a 64-byte wire record");
static_assert(offsetof(posrule_location, height_type) == 48, "location layout");
static_assert(offsetof(posrule_location, vertical_uncertainty) == 56, "location layout");
static_assert(sizeof(posrule_md_payload) == POSRULE_MD_PAYLOAD_LEN, "notification payload layout");
static_assert(offsetof(posrule_md_payload, client_ipv4) == 4, "notification payload layout");
static_assert(offsetof(posrule_md_payload, model) == 72, "notification payload layout");
static_assert(offsetof(posrule_md_payload, measured_at) == 136, "notification payload layout");
static_assert(offsetof(posrule_md_payload, location) == 160, "notification payload layout");
static_assert(sizeof(posrule_event) == 16, "event record");

// The texts of the result codes, indexed by the negated code; read by
// hosts by name as well as through posrule_strerror().
extern "C" const char *const str2error[16] = {
	"Success",
	"General fail",
	"No cached location",
	"Mobile daemon unavailable",
	"AFC daemon unavailable",
	"Unknown state or event",
	"GNSS unavailable",
	"No mesh devices available",
	"No memory available",
	"Unable to query iovar from driver",
	"Microscheduler error",
	"Unable to find MAC or wireless interface",
	"Nvram unavailable",
	"Invalid or unexpected length",
	"File error",
	"Q7 API is unavailable",
};

namespace {

// The keys of the stored location.
const char KEY_LAT[] = "posrule_latitude";
const char KEY_LON[] = "posrule_longitude";
const char KEY_MAJOR[] = "posrule_major_axis";
const char KEY_MINOR[] = "posrule_minor_axis";
const char KEY_ORIENT[] = "posrule_orientation";
const char KEY_HEIGHT[] = "posrule_height";
const char KEY_HTYPE[] = "posrule_height_type";
const char KEY_VERT[] = "posrule_vertical_uncertainty";

// Reads a decimal integer as "%d"/"%u" would (leading blanks, optional sign,
// trailing text ignored) but refuses values out of range instead of
// wrapping them.
bool parse_integer(const char *text, long long lo, long long hi, long long *out)
{
	// Example: " 42abc" gives 42, while "abc" fails the first-character check and "99999999999"
	// fails against an UINT32_MAX bound instead of wrapping.
	const char *p = text;
	while (*p == ' ' || *p == '\t')
		p++;
	// strtoll would also skip newlines and other whitespace; this limits leading blanks to spaces
	// and tabs.
	if (!(*p == '-' || *p == '+' || (*p >= '0' && *p <= '9')))
		return false;
	// Cleared so that any ERANGE below comes from this call.
	errno = 0;
	char *end = nullptr;
	long long v = std::strtoll(p, &end, 10);
	if (end == p || errno == ERANGE || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

void log_location(const char *func, int line, const char *what, const posrule_location *l)
{
	posrule_log(POSRULE_MSG_INFO, func, line, "%s: %f, %f (+-%fm,%fm,%.2fdeg) alt: %fm (+-%.2fm)\n", what,
		    l->latitude, l->longitude, l->major_axis, l->minor_axis, l->orientation, l->height,
		    l->vertical_uncertainty);
}

double quality(const posrule_location *l)
{
	// Lower is better: the product of the axes divided by 900, times one step per full 5 units of
	// vertical uncertainty. Example: axes 30 and 30 with vertical 4 give 1 × 1 = 1, and axes 20
	// and 15 with vertical 12 give 300/900 × 3 = 1.
	return (l->major_axis * l->minor_axis / 900.0) * (std::floor(l->vertical_uncertainty / 5.0) + 1.0);
}

} // namespace

extern "C" {

const char *posrule_strerror(int code)
{
	// Valid codes run from 0 down to POSRULE_E_API, and -code indexes the table, so it needs one
	// entry per code down to that value.
	if (code > 0 || code < POSRULE_E_API) {
		PR_ERR("Unknown return code, %d\n", code);
		return "Unknown error";
	}
	return str2error[-code];
}

int posrule_nvram_get(const char *name, char *out, size_t size)
{
	// out is emptied first, so it holds a string even on failure. A present but empty value still
	// fails with E_NVRAM, and longer values are cut to size-1 characters.
	if (!out || size == 0)
		return POSRULE_E_LENGTH;
	out[0] = '\0';
	const char *v = nvram_get(name);
	if (!v)
		return POSRULE_E_NVRAM;
	std::snprintf(out, size, "%s", v);
	return v[0] ? POSRULE_OK : POSRULE_E_NVRAM;
}

int posrule_nvram_get_uint32(const char *name, uint32_t *out)
{
	const char *v = nvram_get(name);
	if (!v || !v[0])
		return POSRULE_E_NVRAM;
	long long n;
	const char *p = v;
	while (*p == ' ' || *p == '\t')
		p++;
	// Any leading minus is refused, including "-0", which the lower bound of 0 alone would let
	// through.
	if (*p == '-' || !parse_integer(v, 0, UINT32_MAX, &n)) {
		PR_ERR("Unable to convert string %s to uint32\n", v);
		return POSRULE_E_NVRAM;
	}
	*out = static_cast<uint32_t>(n);
	return POSRULE_OK;
}

int posrule_nvram_get_int32(const char *name, int32_t *out)
{
	const char *v = nvram_get(name);
	if (!v || !v[0])
		return POSRULE_E_NVRAM;
	long long n;
	if (!parse_integer(v, INT32_MIN, INT32_MAX, &n)) {
		PR_ERR("Unable to convert string %s to int32\n", v);
		return POSRULE_E_NVRAM;
	}
	*out = static_cast<int32_t>(n);
	return POSRULE_OK;
}

int posrule_nvram_get_double(const char *name, double *out)
{
	const char *v = nvram_get(name);
	if (!v || !v[0])
		return POSRULE_E_NVRAM;
	double d;
	// sscanf takes a leading number and ignores trailing text. inf and nan parse too, and
	// posrule_valid_location rejects them later.
	if (std::sscanf(v, "%lf", &d) != 1) {
		PR_ERR("Unable to convert string %s to float\n", v);
		return POSRULE_E_NVRAM;
	}
	*out = d;
	return POSRULE_OK;
}

int posrule_nvram_set(const char *name, const char *text)
{
	if (nvram_set(name, text) != 0) {
		PR_ERR("Failed to set nvram, %s, %s\n", name, std::strerror(errno));
		return POSRULE_E_NVRAM;
	}
	return POSRULE_OK;
}

int posrule_nvram_set_uint32(const char *name, uint32_t value)
{
	char buf[384];
	std::snprintf(buf, sizeof buf, "%" PRIu32, value);
	return posrule_nvram_set(name, buf);
}

int posrule_nvram_set_int32(const char *name, int32_t value)
{
	char buf[384];
	std::snprintf(buf, sizeof buf, "%" PRId32, value);
	return posrule_nvram_set(name, buf);
}

int posrule_nvram_set_double(const char *name, double value)
{
	char buf[384];
	// Six decimals: a saved coordinate keeps 0.000001 degree through a save and read.
	std::snprintf(buf, sizeof buf, "%.6lf", value);
	return posrule_nvram_set(name, buf);
}

// Returns -1 when posrule_gnss is missing or is not an int32; otherwise it returns the stored
// value.
int posrule_config_get_gnss_status(void)
{
	int32_t v;
	if (posrule_nvram_get_int32("posrule_gnss", &v) != POSRULE_OK)
		return -1;
	return v;
}

// Only "unix_socket" is accepted, and it is recorded as family 1. A null cfg still checks both
// keys without storing them.
static int config_socket(const char *type_key, const char *path_key, const char *who, posrule_socket_cfg *cfg)
{
	char buf[256];
	if (posrule_nvram_get(type_key, buf, sizeof buf) != POSRULE_OK)
		return POSRULE_E_NVRAM;
	if (std::strcmp(buf, "unix_socket") != 0) {
		PR_ERR("Unknown ipc type, %s\n", buf);
		return POSRULE_E_NVRAM;
	}
	PR_INFO("%s ipc_type: %s\n", who, buf);
	if (cfg)
		cfg->family = 1;
	if (posrule_nvram_get(path_key, buf, sizeof buf) != POSRULE_OK)
		return POSRULE_E_NVRAM;
	PR_INFO("%s cmd_path: %s\n", who, buf);
	if (cfg)
		copy_text(cfg->path, sizeof cfg->path, buf, sizeof cfg->path - 1);
	return POSRULE_OK;
}

// The log level is set first, so later messages already follow it; an unset or unknown level means
// errors only. A missing socket key or mobappd_timeout fails the whole init. An unset
// posrule_ap_indoor gives indoor, and any value other than 1 stores 0.
int posrule_config_init(posrule_ctx *ctx)
{
	char buf[256];
	if (posrule_nvram_get("posruled_debug_level", buf, sizeof buf) != POSRULE_OK) {
		PR_WARN("Unspecified message level, using default..\n");
		g_posrule_msglevel = POSRULE_MSG_ERR;
	} else if (std::strcmp(buf, "Error") == 0) {
		g_posrule_msglevel = POSRULE_MSG_ERR;
	} else if (std::strcmp(buf, "Notice") == 0) {
		g_posrule_msglevel = POSRULE_MSG_ERR | POSRULE_MSG_WARN;
	} else if (std::strcmp(buf, "Debug") == 0) {
		g_posrule_msglevel = POSRULE_MSG_ERR | POSRULE_MSG_WARN | POSRULE_MSG_INFO;
	} else {
		PR_WARN("Unknown message level, %s, using default...\n", buf);
		g_posrule_msglevel = POSRULE_MSG_ERR;
	}
	int rc = config_socket("posruled_ipc_type", "posruled_cmd_path", "LP", ctx->lp_cfg);
	if (rc != POSRULE_OK)
		return rc;
	rc = config_socket("mobappd_ipc_type", "mobappd_cmd_path", "MD", ctx->md_cfg);
	if (rc != POSRULE_OK)
		return rc;
	uint32_t timeout;
	if (posrule_nvram_get_uint32("mobappd_timeout", &timeout) != POSRULE_OK) {
		PR_ERR("Unknown timeout value for mobappd\n");
		return POSRULE_E_NVRAM;
	}
	if (ctx->md_cfg)
		ctx->md_cfg->timeout = timeout;
	PR_INFO("MD timeout: %d\n", static_cast<int>(timeout));
	if (ctx->rf)
		*ctx->rf = posrule_rf_params{20, 20, 0, 0, 4, 5};
	uint32_t indoor;
	if (posrule_nvram_get_uint32("posrule_ap_indoor", &indoor) != POSRULE_OK) {
		PR_INFO("Unknown if AP is indoor or outdoor, defaulting to indoor\n");
		ctx->indoor = 1;
	} else {
		ctx->indoor = indoor == 1 ? 1 : 0;
	}
	return POSRULE_OK;
}

// All eight keys must parse, or out is left untouched. A single missing key makes the whole cache
// unreadable.
int posrule_read_location(posrule_location *out)
{
	posrule_location l{};
	struct {
		const char *key;
		double *field;
	} const rows[] = {
		{KEY_LAT, &l.latitude},   {KEY_LON, &l.longitude},      {KEY_MAJOR, &l.major_axis},
		{KEY_MINOR, &l.minor_axis}, {KEY_ORIENT, &l.orientation}, {KEY_HEIGHT, &l.height},
	};
	for (const auto &r : rows) {
		if (posrule_nvram_get_double(r.key, r.field) != POSRULE_OK) {
			PR_ERR("Unable to get %s from nvram\n", r.key);
			return POSRULE_E_NVRAM;
		}
	}
	if (posrule_nvram_get_uint32(KEY_HTYPE, &l.height_type) != POSRULE_OK) {
		PR_ERR("Unable to get %s from nvram\n", KEY_HTYPE);
		return POSRULE_E_NVRAM;
	}
	if (posrule_nvram_get_double(KEY_VERT, &l.vertical_uncertainty) != POSRULE_OK) {
		PR_ERR("Unable to get %s from nvram\n", KEY_VERT);
		return POSRULE_E_NVRAM;
	}
	*out = l;
	return POSRULE_OK;
}

} // extern "C"

namespace {

// Writes the eight keys and commits. `written` tells whether every key was
// written: the commit's result is passed on as it is and may be any code,
// even one that looks like a failed write.
int save_location(const posrule_location *location, bool *written)
{
	*written = false;
	char text[8][384];
	const char *const keys[8] = {KEY_LAT,    KEY_LON,  KEY_MAJOR, KEY_MINOR,
				     KEY_ORIENT, KEY_VERT, KEY_HTYPE, KEY_HEIGHT};
	const double values[8] = {location->latitude,   location->longitude,
				  location->major_axis, location->minor_axis,
				  location->orientation, location->vertical_uncertainty,
				  0.0,                  location->height};
	// Index 6 is the height type, written as an integer; its 0.0 slot in values is never read.
	for (int i = 0; i < 8; i++) {
		if (i == 6)
			std::snprintf(text[i], sizeof text[i], "%" PRIu32, location->height_type);
		else
			std::snprintf(text[i], sizeof text[i], "%.6lf", values[i]);
	}
	// A write that fails ends the save: the keys already written get their
	// earlier values back, so the store never holds half of each location.
	// When even that fails, the latitude is removed: the cache then reads
	// as absent rather than as a mixture.
	std::string old[8];
	bool had[8];
	// Earlier values are read before the first write. had[] separates an absent key, which the
	// rollback unsets, from a present one, which gets its text back.
	for (int i = 0; i < 8; i++) {
		const char *v = nvram_get(keys[i]);
		had[i] = v != nullptr;
		old[i] = v ? v : "";
	}
	for (int i = 0; i < 8; i++) {
		if (posrule_nvram_set(keys[i], text[i]) != POSRULE_OK) {
			bool restored = true;
			for (int j = 0; j < i; j++) {
				int rc = had[j] ? nvram_set(keys[j], old[j].c_str()) : nvram_unset(keys[j]);
				restored = restored && rc == 0;
			}
			if (!restored)
				nvram_unset(KEY_LAT);
			return POSRULE_E_NVRAM;
		}
	}
	*written = true;
	// written is already true here, so callers see a full write even when the commit fails.
	return nvram_commit();
}

} // namespace

extern "C" {

// Returns E_NVRAM when a key could not be written; otherwise it returns the commit's result as it
// is.
int posrule_save_location(const posrule_location *location)
{
	bool written;
	return save_location(location, &written);
}

int posrule_valid_location(const posrule_location *l)
{
	if (!l)
		return 0;
	// Uncertainties: negative marks an unknown location. Coordinates and
	// every other number must be finite and on the globe.
	if (!(l->major_axis >= 0 && l->minor_axis >= 0 && l->vertical_uncertainty >= 0))
		return 0;
	if (!std::isfinite(l->latitude) || !std::isfinite(l->longitude) || !std::isfinite(l->major_axis) ||
	    !std::isfinite(l->minor_axis) || !std::isfinite(l->orientation) || !std::isfinite(l->height) ||
	    !std::isfinite(l->vertical_uncertainty))
		return 0;
	// Example: latitude 91 or longitude -180.5 fails, while exactly ±90 and ±180 pass.
	if (l->latitude < -90.0 || l->latitude > 90.0 || l->longitude < -180.0 || l->longitude > 180.0)
		return 0;
	return 1;
}

// True for a major axis below 30 and a vertical uncertainty below 5; the minor axis and validity
// are not checked here.
int posrule_high_quality_location(const posrule_location *l)
{
	return l && l->major_axis < 30.0 && l->vertical_uncertainty < 5.0;
}

// Returns 1 only when every key of the new fix was written, and the callers raise a location
// update only then. Example: a cached score of 1.5 against a new 1.0 differs by 0.5 > 0.01, so the
// fix is saved; equal scores never replace the cache.
int posrule_update_location(uint32_t source, const posrule_location *location)
{
	log_location(__func__, __LINE__, "New Loc", location);
	if (!posrule_valid_location(location)) {
		PR_ERR("invalid new location, skipping update\n");
		return 0;
	}
	posrule_location cache;
	if (posrule_read_location(&cache) != POSRULE_OK || !posrule_valid_location(&cache)) {
		PR_INFO("invalid cached location, overwriting nvram\n");
		// A failed commit still leaves the new values in the live store.
		bool written;
		save_location(location, &written);
		return written ? 1 : 0;
	}
	log_location(__func__, __LINE__, "Cached Loc", &cache);
	if (quality(&cache) - quality(location) > 0.01) {
		PR_INFO("Updating cached location from %u\n", source);
		bool written;
		save_location(location, &written);
		return written ? 1 : 0;
	}
	PR_INFO("New location is no better than cached, skipping update\n");
	return 0;
}

int posrule_sched_add_timers(cvx_usched *sched, void *arg, uint64_t usec, cvx_usched_timer_cb cb, int16_t repeat)
{
	PR_INFO("Create timer of %llu usec. arg[%p] cbfn[%p]\n", static_cast<unsigned long long>(usec), arg,
		reinterpret_cast<void *>(cb));
	int rc = cvx_usched_add_timer(sched, usec, repeat, cb, arg);
	if (rc == CVX_USCHED_OK)
		return POSRULE_OK;
	// CVX_USCHED_E_EXISTS is logged as a warning and counted as success.
	if (rc == CVX_USCHED_E_EXISTS) {
		PR_WARN("Timeout[%llu]usec arg[%p] cbfn[%p] exists: %s\n", static_cast<unsigned long long>(usec), arg,
			reinterpret_cast<void *>(cb), cvx_usched_strerror(rc));
		return POSRULE_OK;
	}
	PR_ERR("Timeout[%llu]usec arg[%p] cbfn[%p] error: %s\n", static_cast<unsigned long long>(usec), arg,
	       reinterpret_cast<void *>(cb), cvx_usched_strerror(rc));
	return POSRULE_E_SCHED;
}

int posrule_sched_add_fd(cvx_usched *sched, int fd, void *arg, cvx_usched_fd_cb cb)
{
	// -1 is what close_fd leaves in a closed descriptor field, so passing it is a quiet no-op.
	if (fd == -1)
		return POSRULE_OK;
	int rc = cvx_usched_add_fd_schedule(sched, fd, CVX_USCHED_FD_READ, cb, arg);
	if (rc != CVX_USCHED_OK) {
		PR_ERR("Failed to add FD[%d]. Error : %s\n", fd, cvx_usched_strerror(rc));
		return POSRULE_E_SCHED;
	}
	return POSRULE_OK;
}

int posrule_sched_remove_fd(cvx_usched *sched, int fd)
{
	if (fd == -1)
		return POSRULE_OK;
	int rc = cvx_usched_remove_fd_schedule(sched, fd);
	if (rc != CVX_USCHED_OK) {
		PR_ERR("Failed to remove fd %d, %s\n", fd, cvx_usched_strerror(rc));
		return POSRULE_E_SCHED;
	}
	return POSRULE_OK;
}

int posrule_sched_remove_timer(cvx_usched *sched, cvx_usched_timer_cb cb, void *arg)
{
	// Timers are found by callback and argument, the pair posrule_sched_add_timers registered them
	// with.
	int rc = cvx_usched_remove_timer(sched, cb, arg);
	int result = POSRULE_OK;
	if (rc != CVX_USCHED_OK) {
		PR_ERR("Failed to remove timer %s\n", cvx_usched_strerror(rc));
		result = POSRULE_E_SCHED;
	}
	PR_INFO("Removed timer\n");
	return result;
}

} // extern "C"
