// Settings, configuration, the stored location and its update rule.
#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "log.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds nothing to PosruleTest, so every test here starts from the fresh store, scheduler and
// context that SetUp builds.
class Store : public PosruleTest {};

// A callback that does nothing, for tests that only need a pointer to register or remove.
void noop(cvx_usched *, void *) {}

// Codes from 0 down to POSRULE_E_API come from the table; codes outside that range give "Unknown
// error" and also log the code.
TEST_F(Store, ErrorTexts)
{
	EXPECT_STREQ(posrule_strerror(0), "Success");
	EXPECT_STREQ(posrule_strerror(-3), "Mobile daemon unavailable");
	EXPECT_STREQ(posrule_strerror(-12), "Nvram unavailable");
	EXPECT_STREQ(posrule_strerror(-15), "Q7 API is unavailable");
	// Only the two unknown codes run before the capture ends, so their error lines can be checked
	// in out.
	testing::internal::CaptureStdout();
	EXPECT_STREQ(posrule_strerror(-16), "Unknown error");
	EXPECT_STREQ(posrule_strerror(1), "Unknown error");
	// The exported table is the one posrule_strerror() reads.
	for (int code = 0; code >= POSRULE_E_API; --code)
		EXPECT_EQ(str2error[-code], posrule_strerror(code)) << code;
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_THAT(out, HasSubstr("Unknown return code, -16\n"));
	EXPECT_THAT(out, HasSubstr("Unknown return code, 1\n"));
	// The "Err:" prefix shows these lines go out at error level, which SetUp's mask lets through.
	EXPECT_THAT(out, HasSubstr("Err: POSRULE >> ("));
}

TEST_F(Store, MessagesKeepErrno)
{
	// A message that cannot be written (here: a full device) leaves errno
	// alone, so the caller's next message still names the failed call's error.
	std::fflush(stdout);
	// stdout is flushed first so earlier buffered text isn't written into /dev/full, and its
	// descriptor is saved so it can be put back.
	const int saved = dup(1);
	ASSERT_GE(saved, 0);
	const int full = open("/dev/full", O_WRONLY);
	ASSERT_GE(full, 0);
	ASSERT_EQ(dup2(full, 1), 1);
	close(full);
	// All levels are enabled so both messages are really formatted and written, not filtered out
	// before any write fails.
	g_posrule_msglevel = POSRULE_MSG_ERR | POSRULE_MSG_WARN | POSRULE_MSG_INFO;
	errno = ECONNRESET;
	posrule_log(POSRULE_MSG_ERR, "test", 1, "Unable to read from AFC daemon: %s\n", std::strerror(errno));
	// errno is read right after each call, before anything else can change it.
	const int after_err = errno;
	errno = ECONNRESET;
	posrule_log_always("test", 2, "Connected to mobile daemon with socket: %d\n", 7);
	const int after_always = errno;
	// This flush still goes to /dev/full, so leftover buffered text never reaches the real stdout
	// after the restore.
	std::fflush(stdout);
	dup2(saved, 1);
	close(saved);
	// Clears the error flag the failed writes left on stdout, so output in later tests isn't
	// affected.
	std::clearerr(stdout);
	EXPECT_EQ(after_err, ECONNRESET);
	EXPECT_EQ(after_always, ECONNRESET);
}

// Holds one setting value with the expected return codes and results of the unsigned and signed
// getters.
struct IntRow {
	const char *value; // nullptr: key unset
	int rc_u, rc_i;
	uint32_t u;
	int32_t i;
};

TEST_F(Store, IntegerSettings)
{
	// "4294967295" fits the unsigned getter but not the signed one, which returns -12. "-5" is the
	// reverse. A leading space is accepted, while empty, unset and non-numeric values fail both
	// getters.
	const IntRow rows[] = {
		{"42", 0, 0, 42, 42},
		{" 7", 0, 0, 7, 7},
		{"4294967295", 0, -12, 4294967295u, 0},
		{"4294967296", -12, -12, 0, 0},
		{"-5", -12, 0, 0, -5},
		{"abc", -12, -12, 0, 0},
		{"", -12, -12, 0, 0},
		{nullptr, -12, -12, 0, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.value ? r.value : "(unset)");
		if (r.value)
			set("k", r.value);
		else
			nvram_unset("k");
		uint32_t u = 0;
		int32_t i = 0;
		EXPECT_EQ(posrule_nvram_get_uint32("k", &u), r.rc_u);
		EXPECT_EQ(posrule_nvram_get_int32("k", &i), r.rc_i);
		// Results are compared only on success, since nothing is required of what a failed getter
		// leaves behind.
		if (r.rc_u == 0) {
			EXPECT_EQ(u, r.u);
		}
		if (r.rc_i == 0) {
			EXPECT_EQ(i, r.i);
		}
	}
}

TEST_F(Store, TextAndDoubleSettings)
{
	// Eight bytes, so the ten-character value is cut to seven characters plus the terminator.
	char buf[8];
	EXPECT_EQ(posrule_nvram_get("missing", buf, sizeof buf), -12);
	// A missing key returns -12 and leaves an empty string in buf.
	EXPECT_STREQ(buf, "");
	set("empty", "");
	// An empty value counts as missing.
	EXPECT_EQ(posrule_nvram_get("empty", buf, sizeof buf), -12);
	set("long", "0123456789");
	EXPECT_EQ(posrule_nvram_get("long", buf, sizeof buf), 0);
	EXPECT_STREQ(buf, "0123456"); // cut to the buffer

	double d = 0;
	set("d", "-33.25");
	EXPECT_EQ(posrule_nvram_get_double("d", &d), 0);
	EXPECT_DOUBLE_EQ(d, -33.25);
	set("d", "north");
	testing::internal::CaptureStdout();
	EXPECT_EQ(posrule_nvram_get_double("d", &d), -12);
	EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Unable to convert string north to float\n"));

	// Doubles are written with six decimals, so one third is stored as "0.333333".
	EXPECT_EQ(posrule_nvram_set_double("d", 1.0 / 3.0), 0);
	EXPECT_EQ(get("d"), "0.333333");
	EXPECT_EQ(posrule_nvram_set_int32("i", -7), 0);
	EXPECT_EQ(get("i"), "-7");
	EXPECT_EQ(posrule_nvram_set_uint32("u", 4000000000u), 0);
	EXPECT_EQ(get("u"), "4000000000");
	// The setters only change the store; committing is left to the caller.
	EXPECT_EQ(cvx_host_nvram_commit_count(), 0); // setters never commit
}

TEST_F(Store, GnssStatus)
{
	// An unset key gives -1, and so does a value that isn't a number, such as "yes".
	EXPECT_EQ(posrule_config_get_gnss_status(), -1);
	set("posrule_gnss", "1");
	EXPECT_EQ(posrule_config_get_gnss_status(), 1);
	set("posrule_gnss", "yes");
	EXPECT_EQ(posrule_config_get_gnss_status(), -1);
}

// Pairs a debug level text with the mask expected after config init and the warning expected, or
// nullptr for none.
struct LevelRow {
	const char *value;
	int32_t mask;
	const char *warning;
};

TEST_F(Store, ConfigMessageLevels)
{
	// Error, Notice and Debug give masks 1, 3 and 7. Empty, unset and unknown names fall back to
	// 1, each with its own warning.
	const LevelRow rows[] = {
		{"Error", 1, nullptr},
		{"Notice", 3, nullptr},
		{"Debug", 7, nullptr},
		{"", 1, "Unspecified message level, using default..\n"},
		{nullptr, 1, "Unspecified message level, using default..\n"},
		{"Loud", 1, "Unknown message level, Loud, using default...\n"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.value ? r.value : "(unset)");
		// Each row starts from a full valid configuration, so only the debug level differs and
		// init must succeed.
		set_config();
		if (r.value)
			set("posruled_debug_level", r.value);
		else
			nvram_unset("posruled_debug_level");
		g_posrule_msglevel = 3; // warnings show under the mask in force before the call
		testing::internal::CaptureStdout();
		EXPECT_EQ(posrule_config_init(&ctx), 0);
		std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(g_posrule_msglevel, r.mask);
		if (r.warning) {
			EXPECT_THAT(out, HasSubstr("Warn: POSRULE >> ("));
			EXPECT_THAT(out, HasSubstr(r.warning));
		} else {
			EXPECT_THAT(out, Not(HasSubstr("Warn:")));
		}
	}
}

TEST_F(Store, ConfigFillsRecords)
{
	set_config();
	set("posruled_debug_level", "Debug");
	// The path is 201 characters, one slash and 200 letters. Init keeps 107 of them instead of
	// failing.
	std::string long_path(200, 'p');
	set("mobappd_cmd_path", "/" + long_path);
	set("posrule_ap_indoor", "2");
	// rf is zeroed so the values checked below must come from init, not from SetUp.
	rf = posrule_rf_params{};
	testing::internal::CaptureStdout();
	ASSERT_EQ(posrule_config_init(&ctx), 0);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(lp.family, 1);
	EXPECT_STREQ(lp.path, "/var/run/posrule_lp");
	EXPECT_EQ(md.family, 1);
	EXPECT_EQ(std::strlen(md.path), 107u);
	EXPECT_EQ(md.timeout, 30u);
	EXPECT_EQ(ctx.indoor, 0);
	EXPECT_EQ(rf.spare_db, 20u);
	EXPECT_EQ(rf.tx_power_db, 20u);
	EXPECT_EQ(rf.loss_a_db, 4u);
	EXPECT_EQ(rf.loss_b_db, 5u);
	EXPECT_THAT(out, HasSubstr("Info: POSRULE >> ("));
	EXPECT_THAT(out, HasSubstr("LP ipc_type: unix_socket\n"));
	EXPECT_THAT(out, HasSubstr("MD timeout: 30\n"));

	nvram_unset("posrule_ap_indoor");
	ASSERT_EQ(posrule_config_init(&ctx), 0);
	EXPECT_EQ(ctx.indoor, 1);
	set("posrule_ap_indoor", "1");
	g_posrule_msglevel = 1;
	ASSERT_EQ(posrule_config_init(&ctx), 0);
	EXPECT_EQ(ctx.indoor, 1);
}

// Each row breaks one key of a valid configuration by giving a wrong or non-numeric value, an
// empty value or removing it. Init must then return -12.
TEST_F(Store, ConfigRefusals)
{
	const std::pair<const char *, const char *> rows[] = {
		{"posruled_ipc_type", "tcp"},
		{"posruled_cmd_path", nullptr},
		{"mobappd_ipc_type", nullptr},
		{"mobappd_cmd_path", ""},
		{"mobappd_timeout", "soon"},
		{"mobappd_timeout", nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.first);
		set_config();
		if (r.second)
			set(r.first, r.second);
		else
			nvram_unset(r.first);
		EXPECT_EQ(posrule_config_init(&ctx), -12);
	}
}

TEST_F(Store, NoticeShowsErrorsAndWarningsOnly)
{
	set_config();
	set("posruled_debug_level", "Notice");
	ASSERT_EQ(posrule_config_init(&ctx), 0);
	testing::internal::CaptureStdout();
	posrule_sched_remove_timer(sched, noop, nullptr); // Err then Info
	// Registering the same callback and argument directly sets up the case where the wrapper finds
	// the timer already present.
	cvx_usched_add_timer(sched, 5, 0, noop, nullptr);
	posrule_sched_add_timers(sched, nullptr, 5, noop, 0); // Info then Warn
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_THAT(out, HasSubstr("Err: POSRULE"));
	EXPECT_THAT(out, HasSubstr("Warn: POSRULE"));
	EXPECT_THAT(out, Not(HasSubstr("Info: POSRULE")));
}

TEST_F(Store, SaveAndReadLocation)
{
	// The longitude has more than six decimals and is stored as "-11.516667", so the read value is
	// checked with a tolerance.
	posrule_location l = make_location(48.1173, -11.5166667, 20.25, 10.5, 3.125);
	l.height_type = POSRULE_HEIGHT_WGS84;
	ASSERT_EQ(posrule_save_location(&l), 0);
	// A successful save commits exactly once.
	EXPECT_EQ(cvx_host_nvram_commit_count(), 1);
	EXPECT_EQ(get("posrule_latitude"), "48.117300");
	EXPECT_EQ(get("posrule_longitude"), "-11.516667");
	EXPECT_EQ(get("posrule_major_axis"), "20.250000");
	EXPECT_EQ(get("posrule_vertical_uncertainty"), "3.125000");
	EXPECT_EQ(get("posrule_height_type"), "2");
	posrule_location r{};
	ASSERT_EQ(posrule_read_location(&r), 0);
	EXPECT_DOUBLE_EQ(r.latitude, 48.1173);
	EXPECT_NEAR(r.longitude, -11.516667, 1e-9);
	EXPECT_DOUBLE_EQ(r.minor_axis, 10.5);
	EXPECT_DOUBLE_EQ(r.orientation, 15.0);
	EXPECT_EQ(r.height_type, 2u);

	set("posrule_latitude", "");
	testing::internal::CaptureStdout();
	EXPECT_EQ(posrule_read_location(&r), -12);
	EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Unable to get posrule_latitude from nvram\n"));
	// With latitude readable again, the missing height type becomes the failure, which shows that
	// key is checked too.
	nvram_unset("posrule_height_type");
	set("posrule_latitude", "1.0");
	testing::internal::CaptureStdout();
	EXPECT_EQ(posrule_read_location(&r), -12);
	EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Unable to get posrule_height_type from nvram\n"));
}

TEST_F(Store, SaveStopsAtFirstFailedWrite)
{
	posrule_location old = make_location(10, 20, 50, 50, 10);
	store_location(old);
	posrule_location fresh = make_location(11, 21, 5, 5, 1);
	// latitude, longitude and major axis are written, the minor axis fails once
	cvx_host_nvram_fail_sets_after(3, 1);
	const int sets = cvx_host_nvram_set_count();
	EXPECT_EQ(posrule_save_location(&fresh), -12);
	EXPECT_EQ(cvx_host_nvram_set_count(), sets + 3 + 3); // nothing after the failure but the restore
	// A save that fails never commits.
	EXPECT_EQ(cvx_host_nvram_commit_count(), 0);
	posrule_location r{};
	ASSERT_EQ(posrule_read_location(&r), 0);
	EXPECT_DOUBLE_EQ(r.latitude, 10); // the old location, whole
	EXPECT_DOUBLE_EQ(r.longitude, 20);
	EXPECT_DOUBLE_EQ(r.major_axis, 50);
	EXPECT_DOUBLE_EQ(r.minor_axis, 50);
	// The one-shot failure is used up, and the fresh location (major 5 against 50) is better, so
	// the update stores it.
	EXPECT_EQ(posrule_update_location(0, &fresh), 1); // the store works again

	// A store that keeps failing: the cache reads as absent, never mixed.
	store_location(old);
	// Two writes pass and then every write fails, including any restore.
	cvx_host_nvram_fail_sets_after(2, -1);
	EXPECT_EQ(posrule_update_location(0, &fresh), 0);
	// Turns off the injected failures so the checks below read the real store.
	cvx_host_nvram_fail_sets_after(-1, 0);
	EXPECT_EQ(posrule_read_location(&r), -12);
	// The latitude key is removed, so the store holds no location rather than a mix of old and
	// new.
	EXPECT_EQ(get("posrule_latitude"), "<unset>");

	// No old location: the keys written before the failure are removed.
	cvx_host_nvram_reset();
	cvx_host_nvram_fail_sets_after(2, 1);
	EXPECT_EQ(posrule_update_location(0, &fresh), 0);
	EXPECT_EQ(get("posrule_latitude"), "<unset>");
	EXPECT_EQ(get("posrule_longitude"), "<unset>");
}

// Each row pairs the commit's injected result with the save's expected return. 1 comes back as -1,
// and negative codes pass through unchanged.
TEST_F(Store, FailedCommitStillCountsAsStored)
{
	// Whatever a failing commit returns, even the code of a failed write,
	// the save returns it and the update still reports the location stored.
	const struct {
		int fail;
		int rc;
	} rows[] = {{1, -1}, {-12, -12}, {-5, -5}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.fail);
		cvx_host_nvram_reset();
		posrule_location fresh = make_location(11, 21, 5, 5, 1);
		cvx_host_nvram_fail_commit(r.fail);
		EXPECT_EQ(posrule_save_location(&fresh), r.rc);
		// Removing the latitude makes the next update see no cache.
		nvram_unset("posrule_latitude");
		EXPECT_EQ(posrule_update_location(1, &fresh), 1); // no cache
		EXPECT_EQ(get("posrule_latitude"), "11.000000");
		posrule_location better = make_location(12, 22, 1, 1, 1);
		EXPECT_EQ(posrule_update_location(1, &better), 1); // better than the cache
		EXPECT_EQ(get("posrule_latitude"), "12.000000");
		// With every commit failing, the counter stays 0 even though both updates reported
		// success.
		EXPECT_EQ(cvx_host_nvram_commit_count(), 0);
	}
}

TEST_F(Store, ValidAndHighQuality)
{
	// In these rows, validity needs finite values, latitude within ±90, longitude within ±180, and
	// non-negative axes and vertical uncertainty. High quality follows only the major axis (below
	// 30) and the vertical uncertainty (below 5): 29.9 and 4.9 pass, while 30, 5, inf and NaN
	// fail.
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	struct Row {
		posrule_location l;
		int valid, high;
	} rows[] = {
		{make_location(0, 0, 0, 0, 0), 1, 1},
		{make_location(45, 90, 29.9, 29.9, 4.9), 1, 1},
		{make_location(45, 90, 30, 1, 1), 1, 0},
		{make_location(45, 90, 1, 1, 5), 1, 0},
		{make_location(45, 90, -1, 1, 1), 0, 1},
		{make_location(45, 90, 1, -0.5, 1), 0, 1},
		{make_location(45, 90, 1, 1, -1), 0, 1},
		{make_location(90, 180, 1, 1, 1), 1, 1},
		{make_location(-90, -180, 1, 1, 1), 1, 1},
		{make_location(90.5, 0, 1, 1, 1), 0, 1},
		{make_location(0, -180.01, 1, 1, 1), 0, 1},
		{make_location(nan, 0, 1, 1, 1), 0, 1},
		{make_location(0, inf, 1, 1, 1), 0, 1},
		{make_location(0, 0, inf, 1, 1), 0, 0},
		{make_location(0, 0, 1, nan, 1), 0, 1},
		{make_location(0, 0, 1, 1, nan), 0, 0},
	};
	int i = 0;
	for (auto &r : rows) {
		SCOPED_TRACE(i++);
		EXPECT_EQ(posrule_valid_location(&r.l), r.valid);
		EXPECT_EQ(posrule_high_quality_location(&r.l), r.high);
	}
	posrule_location h = make_location(0, 0, 1, 1, 1);
	// A NaN height alone is enough to make a location invalid.
	h.height = nan;
	EXPECT_EQ(posrule_valid_location(&h), 0);
}

// Describes one update case: an optional cache in the store, the new location, and whether the
// update must store it.
struct UpdateRow {
	const char *name;
	bool have_cache;
	posrule_location cache;
	posrule_location fresh;
	int stored;
};

TEST_F(Store, UpdateRule)
{
	// Equal quality isn't enough to replace the cache, a vertical change from 5 to 4.9 is, and
	// 29.9 against 30 on one axis is not. An invalid or out-of-range cache loses to any valid new
	// location, while an invalid new location is never stored.
	const UpdateRow rows[] = {
		// q(cache) = 0.444..., q(new) = 0.111...
		{"better", true, make_location(1, 1, 20, 20, 4), make_location(2, 2, 10, 10, 4), 1},
		{"same quality", true, make_location(1, 1, 20, 20, 4), make_location(2, 2, 20, 20, 0), 0},
		{"worse", true, make_location(1, 1, 10, 10, 4), make_location(2, 2, 20, 20, 4), 0},
		{"vertical band", true, make_location(1, 1, 30, 30, 5), make_location(2, 2, 30, 30, 4.9), 1},
		{"within 0.01", true, make_location(1, 1, 30, 30, 0), make_location(2, 2, 29.9, 30, 0), 0},
		{"no cache", false, {}, make_location(2, 2, 90, 90, 50), 1},
		{"invalid cache", true, make_location(1, 1, -1, -1, -1), make_location(2, 2, 90, 90, 50), 1},
		{"negative vertical", false, {}, make_location(2, 2, 1, 1, -0.1), 0},
		{"negative vertical, cache", true, make_location(1, 1, 90, 90, 50), make_location(2, 2, 1, 1, -1), 0},
		{"latitude out of range", false, {}, make_location(91, 2, 1, 1, 1), 0},
		{"cache out of range", true, make_location(-100, 1, 1, 1, 1), make_location(2, 2, 90, 90, 50), 1},
		{"not a number", false, {}, make_location(std::numeric_limits<double>::quiet_NaN(), 2, 1, 1, 1), 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// Each row starts from an empty store, so a cache exists only where the row sets one.
		cvx_host_nvram_reset();
		if (r.have_cache)
			store_location(r.cache);
		EXPECT_EQ(posrule_update_location(0, &r.fresh), r.stored);
		posrule_location now{};
		if (r.stored) {
			ASSERT_EQ(posrule_read_location(&now), 0);
			EXPECT_DOUBLE_EQ(now.latitude, r.fresh.latitude);
			// A stored update commits once.
			EXPECT_EQ(cvx_host_nvram_commit_count(), 1);
		} else if (r.have_cache) {
			ASSERT_EQ(posrule_read_location(&now), 0);
			EXPECT_DOUBLE_EQ(now.latitude, r.cache.latitude);
		} else {
			// Nothing was stored and there was no cache, so the store still holds no location.
			EXPECT_EQ(posrule_read_location(&now), -12);
		}
	}
}

TEST_F(Store, EmptyLatitudeMakesCacheUnreadable)
{
	// An unreadable cache counts as absent, so even a much worse location is stored.
	store_location(make_location(1, 1, 1, 1, 1));
	set("posrule_latitude", "");
	posrule_location worse = make_location(3, 3, 500, 500, 100);
	EXPECT_EQ(posrule_update_location(1, &worse), 1);
	EXPECT_EQ(get("posrule_latitude"), "3.000000");
}

// Counts firings in the int that arg points to.
void tick(cvx_usched *, void *arg) { ++*static_cast<int *>(arg); }

TEST_F(Store, SchedulerWrappers)
{
	int fired = 0;
	// The second add finds the timer present, returns 0 and keeps the 2000000 period, not 5000000.
	EXPECT_EQ(posrule_sched_add_timers(sched, &fired, 2000000, tick, 1), 0);
	EXPECT_EQ(posrule_sched_add_timers(sched, &fired, 5000000, tick, 0), 0); // exists counts as added
	EXPECT_EQ(cvx_usched_timer_period(sched, tick, &fired), 2000000);
	// 7000000 covers three whole periods of 2000000, so the timer fires three times.
	cvx_usched_advance(sched, 7000000);
	EXPECT_EQ(fired, 3);
	EXPECT_EQ(posrule_sched_remove_timer(sched, tick, &fired), 0);
	// The timer is already gone, so the second removal returns -10.
	EXPECT_EQ(posrule_sched_remove_timer(sched, tick, &fired), -10);
	// The next add fails once with out of memory. The wrapper returns -10, logs its arguments and
	// leaves no timer behind.
	cvx_usched_inject_failure(sched, CVX_USCHED_OP_ADD_TIMER, CVX_USCHED_E_NOMEM, 1);
	testing::internal::CaptureStdout();
	EXPECT_EQ(posrule_sched_add_timers(sched, &fired, 1, tick, 0), -10);
	EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("usec arg["));
	EXPECT_FALSE(cvx_usched_has_timer(sched, tick, &fired));

	// A descriptor of -1 is accepted and ignored by both add and remove.
	EXPECT_EQ(posrule_sched_add_fd(sched, -1, nullptr, nullptr), 0);
	EXPECT_EQ(posrule_sched_remove_fd(sched, -1), 0);
	auto fdcb = [](cvx_usched *, void *, int) {};
	EXPECT_EQ(posrule_sched_add_fd(sched, 0, nullptr, fdcb), 0);
	EXPECT_TRUE(cvx_usched_has_fd(sched, 0));
	// Adding an fd that is already registered returns -10, and so does removing it twice.
	EXPECT_EQ(posrule_sched_add_fd(sched, 0, nullptr, fdcb), -10);
	EXPECT_EQ(posrule_sched_remove_fd(sched, 0), 0);
	EXPECT_EQ(posrule_sched_remove_fd(sched, 0), -10);
}

} // namespace
