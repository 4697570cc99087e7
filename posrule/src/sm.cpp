// The location state machine: answers the AFC daemon from the cache or
// collects a fresh location from GNSS and the mobile daemon first, pushes
// better locations later and keeps the mobile daemon's cooldown.
#include "log.h"
#include "posrule.h"

#include <cstring>

namespace {

// Runs the location state machine. Every event goes through posrule_sm_handle_event, which logs it
// and lets transition pick a handler from the current state in ctx: an AFC request, a location
// update, a timer expiry or a new association. In Idle a request is answered from the stored
// location when that is good enough. Otherwise GNSS and the mobile daemon are asked and a collect
// timer starts; its expiry answers with whatever was stored in the meantime. Pending Request then
// runs MAD and GNSS push timers until a location update is pushed and the machine returns to Idle.
// ctx->flags carries the cooldown, a waiting association and the updated marker from one call to
// the next.
constexpr uint64_t USEC = 1000000u;
// mad_push(…, true) and new_association hold back their mobile daemon requests for this long after
// each successful md_request; 600 × USEC gives a 600,000,000 µs timer.
constexpr uint64_t COOLDOWN_SECONDS = 600;

// Names for log lines only; any value outside the known states prints as Unknown.
const char *state_text(uint32_t s)
{
	switch (s) {
	case POSRULE_STATE_IDLE: return "Idle";
	case POSRULE_STATE_COLLECT: return "Collect";
	case POSRULE_STATE_PENDING_REQUEST: return "Pending Request";
	default: return "Unknown";
	}
}

const char *event_text(uint32_t e)
{
	switch (e) {
	case POSRULE_EV_AFCD_REQUEST: return "AFCD Request";
	case POSRULE_EV_LOCATION_UPDATE: return "Location Update";
	case POSRULE_EV_AFCD_REQUEST_TIMEOUT: return "AFCD Request Timeout";
	case POSRULE_EV_MAD_PUSH_TIMEOUT: return "MAD Push Timeout";
	case POSRULE_EV_GNSS_PUSH_TIMEOUT: return "GNSS Push Timeout";
	case POSRULE_EV_NEW_ASSOCIATION: return "New Association";
	default: return "Unknown";
	}
}

// Returns fallback when the key is absent, empty, negative or not a number in 0..UINT32_MAX. For
// example, with posrule_mad_notif_timeout unset, the push timer gets 900 s.
uint32_t setting_seconds(const char *key, uint32_t fallback)
{
	uint32_t v;
	return posrule_nvram_get_uint32(key, &v) == POSRULE_OK ? v : fallback;
}

// Every state change in this file goes through here, so each one appears in the log.
void move_to(posrule_ctx *ctx, uint32_t next)
{
	PR_INFO("Moving from state %s to %s\n", state_text(ctx->state), state_text(next));
	ctx->state = next;
}

// Writes one 240-byte message to the AFC daemon; the location goes along
// only with status 0. Returns the writer's result.
int write_afc(posrule_ctx *ctx, uint16_t type, uint32_t status, uint16_t length, const posrule_location *loc)
{
	// Zeroing matters here: bytes not written below, including the whole location area on errors,
	// go out as zero. The message is always the full POSRULE_AFC_MSG_LEN, whatever length says.
	uint8_t msg[POSRULE_AFC_MSG_LEN] = {0};
	posrule_ipc_header h;
	// The header carries ctx->afc_seq, the sequence number of the latest AFC request, and pushes
	// carry it too.
	posrule_utils_fill_ipc_header(type, length, ctx->afc_seq, status, &h);
	std::memcpy(msg, &h, sizeof h);
	// The location sits POSRULE_AFC_LOC_OFFSET bytes past the header. A null loc or a non-OK
	// status leaves that area zero.
	if (status == POSRULE_STATUS_OK && loc)
		std::memcpy(msg + sizeof h + POSRULE_AFC_LOC_OFFSET, loc, sizeof *loc);
	return posrule_socket_lp_write_resp(ctx, msg, sizeof msg);
}

// Turns a failed socket write into POSRULE_E_AFCD. Any non-negative byte count counts as success.
int reply(posrule_ctx *ctx, uint32_t status, uint16_t length, const posrule_location *loc)
{
	if (write_afc(ctx, POSRULE_MSG_AFC_RESPONSE, status, length, loc) < 0) {
		PR_ERR("Unable to write to socket\n");
		return POSRULE_E_AFCD;
	}
	return POSRULE_OK;
}

// Sends an unsolicited location, always with status OK and length POSRULE_MD_PAYLOAD_LEN.
int push(posrule_ctx *ctx, const posrule_location *loc)
{
	if (write_afc(ctx, POSRULE_MSG_AFC_PUSH, POSRULE_STATUS_OK, POSRULE_MD_PAYLOAD_LEN, loc) < 0) {
		PR_ERR("Unable to write to socket\n");
		return POSRULE_E_AFCD;
	}
	return POSRULE_OK;
}

// Asks the mobile daemon for a location over duration, then adds the cooldown timer with repeat 0
// and sets POSRULE_F_COOLDOWN, which posrule_notif_cooldown_timer_cb clears. The flag is set only
// when both the send and the timer add succeed.
int md_request(posrule_ctx *ctx, uint16_t duration)
{
	uint8_t msg[POSRULE_MD_REQ_LEN] = {0};
	posrule_ipc_header h;
	// The header length excludes the header itself. The sequence is ctx->afc_seq, not ctx->md_seq.
	posrule_utils_fill_ipc_header(POSRULE_MSG_MD_REQUEST, POSRULE_MD_REQ_LEN - sizeof h, ctx->afc_seq, 0, &h);
	std::memcpy(msg, &h, sizeof h);
	// The 2-byte duration follows the header in host byte order; the rest of the message stays
	// zero.
	std::memcpy(msg + sizeof h, &duration, sizeof duration);
	if (posrule_socket_md_send_req(ctx, msg, sizeof msg) < 0) {
		PR_ERR("Unable to write to mobile daemon\n");
		return POSRULE_E_MD;
	}
	// The timer is added only after a successful send, so a failed send never starts a cooldown.
	if (posrule_sched_add_timers(ctx->sched, ctx, COOLDOWN_SECONDS * USEC, posrule_notif_cooldown_timer_cb, 0) !=
	    POSRULE_OK) {
		PR_ERR("Could not add cooldown notification timer\n");
		return POSRULE_E_SCHED;
	}
	ctx->flags |= POSRULE_F_COOLDOWN;
	return POSRULE_OK;
}

// Duration of requests sent by the MAD push timer and by new associations; it defaults to 30.
uint16_t mad_duration()
{
	return static_cast<uint16_t>(setting_seconds("posrule_mad_notif_duration", 30));
}

// Stops the MAD push timer and, when gnss_status > 0, the GNSS one, matching what collect_timeout
// added. Both removals are tried even when the first fails, and any failure gives POSRULE_E_SCHED.
int remove_push_timers(posrule_ctx *ctx)
{
	int rc = POSRULE_OK;
	if (posrule_sched_remove_timer(ctx->sched, posrule_mad_notif_timer_cb, ctx) != POSRULE_OK) {
		PR_ERR("Could not remove MAD timer\n");
		rc = POSRULE_E_SCHED;
	}
	if (ctx->gnss_status > 0 &&
	    posrule_sched_remove_timer(ctx->sched, posrule_gnss_notif_timer_cb, ctx) != POSRULE_OK) {
		PR_ERR("Could not remove gnss timer\n");
		rc = POSRULE_E_SCHED;
	}
	return rc;
}

// Ends the collect window. It answers the pending request with the stored location if that reads
// back valid, else with NO_LOCATION, a zeroed location and length 0. If an update arrived during
// the window, the machine goes Idle; otherwise it starts push timers and waits in Pending Request.
// A failed write still changes state, and only the return code reports it.
int collect_timeout(posrule_ctx *ctx)
{
	posrule_location cache{};
	uint32_t status = POSRULE_STATUS_NO_LOCATION;
	uint16_t length = 0;
	if (posrule_read_location(&cache) != POSRULE_OK) {
		PR_ERR("Invalid cached location in nvram\n");
		cache = posrule_location{};
	} else if (posrule_valid_location(&cache)) {
		status = POSRULE_STATUS_OK;
		length = POSRULE_MD_PAYLOAD_LEN;
	} else {
		cache = posrule_location{};
	}
	PR_INFO("Response code: %d\n", static_cast<int>(status));
	PR_INFO("Sending location: lat=%f long=%f major_ax=%f minor_ax=%f height=%f vert_uncertainty=%f\n",
		cache.latitude, cache.longitude, cache.major_axis, cache.minor_axis, cache.height,
		cache.vertical_uncertainty);
	int rc = POSRULE_OK;
	if (write_afc(ctx, POSRULE_MSG_AFC_RESPONSE, status, length, &cache) < 0) {
		PR_ERR("Unable to send to AFC daemon\n");
		rc = POSRULE_E_AFCD;
	}
	PR_INFO("Current flags: 0x%x\n", ctx->flags);
	// The flag is cleared here so the next collect window starts unmarked.
	if (ctx->flags & POSRULE_F_UPDATED) {
		ctx->flags &= ~POSRULE_F_UPDATED;
		move_to(ctx, POSRULE_STATE_IDLE);
		return rc;
	}
	// The push timers are added with repeat 1, every posrule_mad_notif_timeout or
	// posrule_gnss_notif_timeout seconds (900 by default, i.e. 900,000,000 µs). A failed add is
	// only logged, and the state still changes.
	if (posrule_sched_add_timers(ctx->sched, ctx, setting_seconds("posrule_mad_notif_timeout", 900) * USEC,
				     posrule_mad_notif_timer_cb, 1) != POSRULE_OK)
		PR_ERR("Could not add MAD timer\n");
	if (ctx->gnss_status > 0 &&
	    posrule_sched_add_timers(ctx->sched, ctx, setting_seconds("posrule_gnss_notif_timeout", 900) * USEC,
				     posrule_gnss_notif_timer_cb, 1) != POSRULE_OK)
		PR_ERR("Could not add gnss timer\n");
	move_to(ctx, POSRULE_STATE_PENDING_REQUEST);
	return rc;
}

// Answers at once when the stored location is valid and, if need_quality is set, also high
// quality. Otherwise it asks GNSS (when gnss_status > 0) and the mobile daemon, and
// collect_timeout answers after the window.
int idle_request(posrule_ctx *ctx, uint8_t need_quality, uint16_t duration)
{
	posrule_location cache{};
	if (posrule_read_location(&cache) != POSRULE_OK) {
		PR_ERR("Invalid cached location in nvram\n");
	} else if (posrule_valid_location(&cache) && (!need_quality || posrule_high_quality_location(&cache))) {
		PR_INFO("Satisfactory cache or high quality location.\n");
		return reply(ctx, POSRULE_STATUS_OK, POSRULE_MD_PAYLOAD_LEN, &cache);
	}
	// window is duration - 1, but at least 1: duration 10 gives 9 s, while 0 or 1 give 1 s. The
	// same value bounds the GNSS request and the collect timer.
	const uint32_t window = duration > 1 ? duration - 1u : 1u;
	// Once GNSS has accepted the request, the mobile daemon's result is ignored. Without GNSS, a
	// mobile daemon failure leaves no source at all: the client gets NO_SOURCE and the state stays
	// Idle.
	if (ctx->gnss_status > 0 && gnss_loc_req(window, posrule_gnss_loc_notif, ctx) == 0) {
		md_request(ctx, duration);
	} else if (int rc = md_request(ctx, duration); rc != POSRULE_OK) {
		// Returns E_MD when the NO_SOURCE reply went out, and E_AFCD when even that failed.
		return reply(ctx, POSRULE_STATUS_NO_SOURCE, 0, nullptr) == POSRULE_OK ? POSRULE_E_MD : POSRULE_E_AFCD;
	}
	int rc = posrule_sched_add_timers(ctx->sched, ctx, window * USEC, posrule_collect_timer_cb, 0);
	// The order matters: collect_timeout below then leaves Collect for Idle or Pending Request,
	// whereas the reverse order would end in Collect with no timer.
	move_to(ctx, POSRULE_STATE_COLLECT);
	if (rc != POSRULE_OK) {
		// Without its timer the window would never end: answer now with
		// what the cache holds, as at the end of the window.
		collect_timeout(ctx);
	}
	return rc;
}

// Answers every request straight from the stored location. Only a request without need_quality
// ends the wait, moving to Idle and stopping the push timers. A quality request keeps them running
// so a better fix can still be pushed.
int pending_request(posrule_ctx *ctx, uint8_t need_quality)
{
	posrule_location cache{};
	if (posrule_read_location(&cache) != POSRULE_OK) {
		PR_ERR("Invalid cached location in nvram\n");
		return reply(ctx, POSRULE_STATUS_NO_LOCATION, POSRULE_MD_PAYLOAD_LEN, nullptr);
	}
	if (!posrule_valid_location(&cache))
		return reply(ctx, POSRULE_STATUS_NO_LOCATION, POSRULE_MD_PAYLOAD_LEN, nullptr);
	int rc = reply(ctx, POSRULE_STATUS_OK, POSRULE_MD_PAYLOAD_LEN, &cache);
	if (!need_quality) {
		move_to(ctx, POSRULE_STATE_IDLE);
		if (remove_push_timers(ctx) != POSRULE_OK) {
			PR_ERR("Could not remove PENDING_REQUEST timers\n");
			rc = POSRULE_E_SCHED;
		}
	}
	return rc;
}

// In Idle, an update is forwarded as a push. source is 0 from posrule_md_cb and 1 from
// posrule_gnss_loc_notif, and is only logged.
int push_cache(posrule_ctx *ctx, uint32_t source)
{
	posrule_location cache;
	if (posrule_read_location(&cache) != POSRULE_OK) {
		PR_ERR("Could not read cached location\n");
		return POSRULE_E_NO_CACHE;
	}
	int rc = push(ctx, &cache);
	PR_INFO("Sending new location from %d\n", static_cast<int>(source));
	return rc;
}

// A better location ends Pending Request: the timers stop, the state goes Idle, and then the
// location is pushed. The push happens either way, and a timer failure takes precedence over the
// push result in the return code.
int pending_update(posrule_ctx *ctx, uint32_t source)
{
	posrule_location cache;
	if (posrule_read_location(&cache) != POSRULE_OK) {
		PR_ERR("Could not read cached location\n");
		return POSRULE_E_NO_CACHE;
	}
	int rc = POSRULE_OK;
	if (remove_push_timers(ctx) != POSRULE_OK) {
		PR_ERR("Could not remove timers from PENDING_REQUEST state\n");
		rc = POSRULE_E_SCHED;
	}
	move_to(ctx, POSRULE_STATE_IDLE);
	int prc = push(ctx, &cache);
	PR_INFO("Sending updated location from %d\n", static_cast<int>(source));
	return rc != POSRULE_OK ? rc : prc;
}

// The MAD timer path checks the cooldown, while new_association passes false because it has
// already checked. Any md_request failure, including E_SCHED from the timer, becomes E_MD.
int mad_push(posrule_ctx *ctx, bool check_cooldown)
{
	if (check_cooldown && (ctx->flags & POSRULE_F_COOLDOWN)) {
		PR_INFO("Not sending notification, as one was sent recently\n");
		return POSRULE_OK;
	}
	return md_request(ctx, mad_duration()) == POSRULE_OK ? POSRULE_OK : POSRULE_E_MD;
}

// Does nothing when GNSS is off. Otherwise it requests a fix over posrule_gnss_notif_duration
// seconds (default 10), delivered to posrule_gnss_loc_notif.
int gnss_push(posrule_ctx *ctx)
{
	if (ctx->gnss_status <= 0)
		return POSRULE_OK;
	return gnss_loc_req(setting_seconds("posrule_gnss_notif_duration", 10), posrule_gnss_loc_notif, ctx);
}

// During a cooldown, the association is remembered in POSRULE_F_ASSOC_WAITING and replayed by
// posrule_notif_cooldown_timer_cb. Several associations within one cooldown therefore lead to a
// single request.
int new_association(posrule_ctx *ctx)
{
	if (ctx->flags & POSRULE_F_COOLDOWN) {
		ctx->flags |= POSRULE_F_ASSOC_WAITING;
		PR_INFO("Not sending notification, as one was sent recently\n");
		return POSRULE_OK;
	}
	return mad_push(ctx, false);
}

int ignore(const posrule_event *ev)
{
	PR_INFO("Ignoring event: %s\n", event_text(ev->id));
	return POSRULE_OK;
}

// Reads the payload in three ways for every event: byte 0 as need_quality, bytes 2-3 as duration
// (the layout posrule_afcd_cb builds), and bytes 0-3 as source (the layout of location updates).
// Each handler uses only its own view, and any state/event pair not listed returns
// POSRULE_E_STATE.
int transition(posrule_ctx *ctx, const posrule_event *ev)
{
	uint8_t need_quality = ev->payload[0];
	uint16_t duration;
	std::memcpy(&duration, ev->payload + 2, 2);
	uint32_t source;
	std::memcpy(&source, ev->payload, 4);
	switch (ctx->state) {
	case POSRULE_STATE_IDLE:
		switch (ev->id) {
		case POSRULE_EV_AFCD_REQUEST: return idle_request(ctx, need_quality, duration);
		case POSRULE_EV_LOCATION_UPDATE: return push_cache(ctx, source);
		case POSRULE_EV_NEW_ASSOCIATION: return ignore(ev);
		default: return POSRULE_E_STATE;
		}
	case POSRULE_STATE_COLLECT:
		switch (ev->id) {
		case POSRULE_EV_AFCD_REQUEST:
		case POSRULE_EV_NEW_ASSOCIATION: return ignore(ev);
		// Updates during Collect are not pushed. The flag tells collect_timeout the stored
		// location has changed, so it goes Idle instead of starting push timers.
		case POSRULE_EV_LOCATION_UPDATE: ctx->flags |= POSRULE_F_UPDATED; return POSRULE_OK;
		case POSRULE_EV_AFCD_REQUEST_TIMEOUT: return collect_timeout(ctx);
		default: return POSRULE_E_STATE;
		}
	case POSRULE_STATE_PENDING_REQUEST:
		switch (ev->id) {
		case POSRULE_EV_AFCD_REQUEST: return pending_request(ctx, need_quality);
		case POSRULE_EV_LOCATION_UPDATE: return pending_update(ctx, source);
		case POSRULE_EV_MAD_PUSH_TIMEOUT: return mad_push(ctx, true);
		case POSRULE_EV_GNSS_PUSH_TIMEOUT: return gnss_push(ctx);
		case POSRULE_EV_NEW_ASSOCIATION: return new_association(ctx);
		default: return POSRULE_E_STATE;
		}
	default: return POSRULE_E_STATE;
	}
}

// Timer callbacks have no caller to report to, so a failed event is only logged, tagged with the
// callback's name.
void raise_from_timer(void *arg, uint32_t id, const char *failure)
{
	posrule_event ev{};
	ev.id = id;
	if (posrule_sm_handle_event(static_cast<posrule_ctx *>(arg), &ev) != POSRULE_OK)
		posrule_log(POSRULE_MSG_ERR, failure, __LINE__, "%s: posrule_sm_handle_event failed\n", failure);
}

} // namespace

extern "C" {

// The single entry point for all events. It logs the state/event pair and any non-OK result, which
// it returns unchanged.
int posrule_sm_handle_event(posrule_ctx *ctx, const posrule_event *event)
{
	PR_INFO("State=%s, Event=%s\n", state_text(ctx->state), event_text(event->id));
	int rc = transition(ctx, event);
	if (rc != POSRULE_OK)
		PR_ERR("state: %d, event:%d, error: %d\n", static_cast<int>(ctx->state), static_cast<int>(event->id), rc);
	return rc;
}

void posrule_collect_timer_cb(cvx_usched *, void *ctx)
{
	raise_from_timer(ctx, POSRULE_EV_AFCD_REQUEST_TIMEOUT, "posrule_collect_timer_cb");
}

void posrule_mad_notif_timer_cb(cvx_usched *, void *ctx)
{
	raise_from_timer(ctx, POSRULE_EV_MAD_PUSH_TIMEOUT, "posrule_mad_notif_timer_cb");
}

void posrule_gnss_notif_timer_cb(cvx_usched *, void *ctx)
{
	raise_from_timer(ctx, POSRULE_EV_GNSS_PUSH_TIMEOUT, "posrule_gnss_notif_timer_cb");
}

// Clears the cooldown first, because the replayed association goes through new_association, which
// would otherwise just set the waiting flag again. In Idle and Collect the replayed event is
// ignored.
void posrule_notif_cooldown_timer_cb(cvx_usched *, void *arg)
{
	auto *ctx = static_cast<posrule_ctx *>(arg);
	ctx->flags &= ~POSRULE_F_COOLDOWN;
	if (ctx->flags & POSRULE_F_ASSOC_WAITING) {
		ctx->flags &= ~POSRULE_F_ASSOC_WAITING;
		posrule_event ev{};
		ev.id = POSRULE_EV_NEW_ASSOCIATION;
		if (posrule_sm_handle_event(ctx, &ev) != POSRULE_OK)
			PR_ERR("Could not resend new association info\n");
	}
	PR_INFO("Posruled cooldown complete, can now send notifications again\n");
}

int posrule_gnss_loc_notif(posrule_ctx *ctx, const posrule_location *location)
{
	// Raises no event when the fix is missing or is not stored (posrule_update_location != 1);
	// otherwise it raises a location update with source 1.
	if (!location || posrule_update_location(1, location) != 1)
		return POSRULE_OK;
	posrule_event ev{};
	ev.id = POSRULE_EV_LOCATION_UPDATE;
	const uint32_t source = 1;
	std::memcpy(ev.payload, &source, sizeof source);
	int rc = posrule_sm_handle_event(ctx, &ev);
	if (rc != POSRULE_OK)
		PR_ERR("Unable to handle state machine event\n");
	return rc;
}

} // extern "C"
