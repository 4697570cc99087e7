// Sockets to the AFC daemon, the mobile daemon and eapd, and the callbacks
// that turn what they read into events of the state machine.
#include "log.h"
#include "posrule.h"
#include "testing.h"
#include "text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Manages the descriptors in ctx: a seqpacket server for the AFC daemon, a seqpacket connection to
// the mobile daemon, and a loopback UDP socket bound to POSRULE_EAPD_PORT for eapd events. The
// read callbacks posrule_afcd_cb, posrule_md_cb and posrule_eapd_cb each check header and lengths,
// update ctx, and turn the message into a state machine event. Start and connect functions retry
// every RETRY_SECONDS through g_retry_sleep, which tests can replace. The static asserts pin the
// 16-byte header that is copied raw to and from the wire.
static_assert(sizeof(posrule_ipc_header) == 16, "header is a 16-byte wire record");
static_assert(offsetof(posrule_ipc_header, sequence) == 4, "header layout");
static_assert(offsetof(posrule_ipc_header, time) == 8, "header layout");
static_assert(offsetof(posrule_ipc_header, status) == 12, "header layout");

namespace {

unsigned default_sleep(unsigned seconds) { return sleep(seconds); }
// The pause between connect attempts; posrule_test_set_retry_sleep swaps it, and a null argument
// restores sleep().
unsigned (*g_retry_sleep)(unsigned) = default_sleep;

constexpr unsigned RETRY_SECONDS = 10;

#define MACF "%02x:%02x:%02x:%02x:%02x:%02x"
// Formats six bytes as colon-separated hex, so m needs at least six readable bytes.
#define MACA(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// Removes the socket file of a server; anything else at that path is left
// alone.
void remove_socket_file(const char *path)
{
	struct stat st;
	// Uses lstat rather than stat, so a symlink at the path is judged by itself and never
	// followed.
	if (lstat(path, &st) != 0) {
		if (errno != ENOENT)
			PR_WARN("Could not remove %s, %s\n", path, std::strerror(errno));
		return;
	}
	if (!S_ISSOCK(st.st_mode)) {
		PR_WARN("Could not remove %s, %s\n", path, "not a socket");
		return;
	}
	if (unlink(path) != 0)
		PR_WARN("Could not remove %s, %s\n", path, std::strerror(errno));
}

bool fill_sockaddr(const posrule_socket_cfg *cfg, struct sockaddr_un *sa)
{
	std::memset(sa, 0, sizeof *sa);
	// Family 1, written by config_socket for unix_socket, maps to AF_UNIX; any other value is used
	// as the address family itself.
	sa->sun_family = cfg->family == 1 ? AF_UNIX : static_cast<sa_family_t>(cfg->family);
	copy_text(sa->sun_path, sizeof sa->sun_path, cfg->path, sizeof cfg->path - 1);
	return true;
}

int socket_domain(const posrule_socket_cfg *cfg) { return cfg->family == 1 ? AF_UNIX : cfg->family; }

void close_fd(int32_t *fd)
{
	// Descriptor 0 counts as never opened and is not closed. The field always ends at -1, so a
	// second call does nothing.
	if (*fd > 0)
		close(*fd);
	*fd = -1;
}

int raise_event(posrule_ctx *ctx, uint32_t id, const void *payload, size_t len)
{
	posrule_event ev{};
	ev.id = id;
	// A payload larger than the event's payload area is dropped, and the event goes out with a
	// zero payload.
	if (payload && len <= sizeof ev.payload)
		std::memcpy(ev.payload, payload, len);
	return posrule_sm_handle_event(ctx, &ev);
}

posrule_assoc *assoc_head(posrule_iface *ifc)
{
	// The list is circular, with ifc->assoc_list as its sentinel; empty means the head points at
	// itself, and this sets that up on first use.
	posrule_assoc *head = &ifc->assoc_list;
	if (!head->next || !head->prev) // a head the host left zeroed is empty
		head->next = head->prev = head;
	return head;
}

} // namespace

void posrule_test_set_retry_sleep(unsigned (*fn)(unsigned)) { g_retry_sleep = fn ? fn : default_sleep; }

extern "C" {

void posrule_utils_fill_ipc_header(uint16_t type, uint16_t length, uint32_t sequence, uint32_t status,
				   posrule_ipc_header *out)
{
	out->type = type;
	out->length = length;
	out->sequence = sequence;
	// The wire field is 32 bits wide.
	out->time = static_cast<int32_t>(static_cast<int64_t>(std::time(nullptr)));
	out->status = status;
}

// Loops until a listening socket exists and never returns a failure, blocking in g_retry_sleep
// between attempts. The listen backlog is 1.
int posrule_socket_try_start_server(posrule_ctx *ctx)
{
	for (;;) {
		int fd = socket(socket_domain(ctx->lp_cfg), SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		if (fd < 0) {
			PR_ERR("Unable to create socket: %s\n", std::strerror(errno));
		} else {
			// bind fails on a path that already exists, so a leftover socket file is removed
			// first.
			remove_socket_file(ctx->lp_cfg->path);
			int one = 1;
			struct sockaddr_un sa;
			fill_sockaddr(ctx->lp_cfg, &sa);
			if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
				PR_ERR("Unable to set socket options: %s\n", std::strerror(errno));
			} else if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
				PR_ERR("Unable to bind to socket: %s\n", std::strerror(errno));
			} else if (listen(fd, 1) != 0) {
				PR_ERR("Unable to listen to socket: %s\n", std::strerror(errno));
			} else {
				PR_INFO("Started server with fd: %d\n", fd);
				return fd;
			}
			close(fd);
		}
		g_retry_sleep(RETRY_SECONDS);
	}
}

int posrule_socket_lp_accept(posrule_ctx *ctx)
{
	int fd = accept4(ctx->server_fd, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0) {
		PR_ERR("Unable to accept connection: %s\n", std::strerror(errno));
		return -1;
	}
	return fd;
}

// A seqpacket read returns one whole message, cut to size if it is longer; 0 means the peer
// closed.
int posrule_socket_lp_read_req(posrule_ctx *ctx, void *buffer, size_t size)
{
	ssize_t n = read(ctx->afc_fd, buffer, size);
	if (n < 0)
		PR_ERR("Unable to read from AFC daemon: %s\n", std::strerror(errno));
	return static_cast<int>(n);
}

int posrule_socket_lp_write_resp(posrule_ctx *ctx, const void *buffer, size_t length)
{
	// Descriptors 0-2 count as no client, so an afc_fd of -1 or 0 never sends to the standard
	// streams.
	if (ctx->afc_fd <= 2) {
		PR_ERR("No AFC client to write location data to\n");
		return -1;
	}
	// MSG_NOSIGNAL: a daemon that went away must not end the host with SIGPIPE.
	ssize_t n = send(ctx->afc_fd, buffer, length, MSG_NOSIGNAL);
	if (n < 0)
		PR_ERR("Unable to write to AFC daemon: %s\n", std::strerror(errno));
	return static_cast<int>(n);
}

// Makes count+1 attempts in all. count 0 means one attempt and no sleep; count 3 means four
// attempts with 30 s of sleeps between them.
int posrule_socket_md_try_connect(posrule_ctx *ctx, uint8_t count)
{
	for (;;) {
		int fd = socket(socket_domain(ctx->md_cfg), SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		if (fd < 0) {
			PR_ERR("Unable to create socket: %s\n", std::strerror(errno));
		} else {
			struct sockaddr_un sa;
			fill_sockaddr(ctx->md_cfg, &sa);
			if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
				posrule_log_always(__func__, __LINE__, "Connected to mobile daemon with socket: %d\n", fd);
				return fd;
			}
			PR_WARN("Unable to connect to mobile daemon: %s\n", std::strerror(errno));
			close(fd);
		}
		if (count == 0) {
			PR_INFO("Unable to connect to mobile daemon\n");
			return -1;
		}
		g_retry_sleep(RETRY_SECONDS);
		count--;
	}
}

int posrule_socket_md_send_req(posrule_ctx *ctx, const void *buffer, size_t length)
{
	if (ctx->md_fd <= 0) { // never stdin
		PR_ERR("Unable to send to mobile daemon: %s\n", "not connected");
		return -1;
	}
	ssize_t n = send(ctx->md_fd, buffer, length, MSG_NOSIGNAL);
	if (n < 0)
		PR_ERR("Unable to send to mobile daemon: %s\n", std::strerror(errno));
	return static_cast<int>(n);
}

int posrule_socket_md_read_resp(posrule_ctx *ctx, void *buffer, size_t size)
{
	ssize_t n = read(ctx->md_fd, buffer, size);
	if (n < 0)
		PR_ERR("Unable to read from mobile daemon: %s\n", std::strerror(errno));
	return static_cast<int>(n);
}

// Binds rather than connects, so the socket receives datagrams sent to loopback port
// POSRULE_EAPD_PORT. count works as in posrule_socket_md_try_connect.
int posrule_socket_eapd_try_connect(uint16_t count)
{
	for (;;) {
		int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (fd < 0) {
			PR_ERR("Unable to create socket: %s\n", std::strerror(errno));
		} else {
			int one = 1;
			struct sockaddr_in sa;
			std::memset(&sa, 0, sizeof sa);
			sa.sin_family = AF_INET;
			sa.sin_port = htons(POSRULE_EAPD_PORT);
			sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
				PR_ERR("Unable to set sock options: %s\n", std::strerror(errno));
			} else if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
				PR_ERR("Unable to bind to port %d, %s\n", POSRULE_EAPD_PORT, std::strerror(errno));
			} else {
				PR_INFO("Connected to eapd with socket: %d\n", fd);
				return fd;
			}
			close(fd);
		}
		if (count == 0) {
			PR_INFO("Unable to connect to eapd\n");
			return -1;
		}
		g_retry_sleep(RETRY_SECONDS);
		count--;
	}
}

int posrule_socket_eapd_read(posrule_ctx *ctx, void *buffer, size_t size)
{
	// As for the AFC descriptor, 0-2 count as not open.
	if (ctx->eapd_fd <= 2) {
		PR_WARN("No eapd socket to read from\n");
		return -1;
	}
	ssize_t n = recv(ctx->eapd_fd, buffer, size, 0);
	if (n < 0)
		PR_ERR("Unable to read from eapd: %s\n", std::strerror(errno));
	return static_cast<int>(n);
}

void posrule_socket_close_server(posrule_ctx *ctx)
{
	// Closes the client before the listener, then removes the socket file so a later start can
	// bind the same path.
	close_fd(&ctx->afc_fd);
	close_fd(&ctx->server_fd);
	if (ctx->lp_cfg)
		remove_socket_file(ctx->lp_cfg->path);
}

void posrule_socket_close_md(posrule_ctx *ctx) { close_fd(&ctx->md_fd); }
void posrule_socket_close_eapd(posrule_ctx *ctx) { close_fd(&ctx->eapd_fd); }

// Checks one AFC request and raises an AFCD Request event for it. It needs the 16-byte header, a
// header length within the bytes read, the request type and at least POSRULE_AFC_REQ_PAYLOAD_MIN
// payload bytes. Anything else is logged and dropped without a reply.
void posrule_afcd_cb(cvx_usched *sched, void *arg, int fd)
{
	auto *ctx = static_cast<posrule_ctx *>(arg);
	uint8_t buf[POSRULE_AFC_REQ_MAX];
	int n = posrule_socket_lp_read_req(ctx, buf, sizeof buf);
	// Zero bytes means the client closed. The descriptor leaves the scheduler before it is closed,
	// so a closed number is never polled.
	if (n == 0) {
		PR_INFO("Closing connected afc fd: %d\n", ctx->afc_fd);
		posrule_sched_remove_fd(sched, ctx->afc_fd);
		close_fd(&ctx->afc_fd);
		return;
	}
	if (n < 0) {
		PR_ERR("Unable to read from socket: %d, Error: %s\n", fd, std::strerror(errno));
		return;
	}
	if (n < static_cast<int>(sizeof(posrule_ipc_header))) {
		PR_ERR("Too few bytes receieved. Got: %d\n", n);
		return;
	}
	posrule_ipc_header h;
	std::memcpy(&h, buf, sizeof h);
	// Example: 20 bytes read leaves 4 after the header, so a header length of 6 is refused.
	if (h.length > n - static_cast<int>(sizeof h)) {
		PR_ERR("Header length malformed. Got: %d\n", h.length);
		return;
	}
	PR_INFO("Received %d bytes\n", n);
	if (h.type != POSRULE_MSG_AFC_REQUEST) {
		PR_ERR("Unknown request type: %d\n", h.type);
		return;
	}
	if (h.length < POSRULE_AFC_REQ_PAYLOAD_MIN) {
		PR_ERR("Too small size of payload: %d\n", h.length);
		PR_ERR("Unable to process request\n");
		return;
	}
	uint16_t duration, cached;
	// Payload bytes 0-1 are the duration and bytes 2-3 the cached flag, both in host byte order.
	std::memcpy(&duration, buf + sizeof h, 2);
	std::memcpy(&cached, buf + sizeof h + 2, 2);
	PR_INFO("Sequence number: %d\n", static_cast<int>(h.sequence));
	PR_INFO("Cached: %d\n", cached);
	// Stored before the event is raised, so the reply written during the event echoes this
	// request's sequence.
	ctx->afc_seq = h.sequence;
	// Byte 0 is need_quality, set when cached is 0; bytes 2-3 carry the duration, matching how
	// transition reads the payload. Example: cached 0 with duration 10 gives need_quality 1 and a
	// 9 s window in idle_request.
	uint8_t payload[4] = {static_cast<uint8_t>(cached == 0 ? 1 : 0), 0, 0, 0};
	std::memcpy(payload + 2, &duration, 2);
	if (raise_event(ctx, POSRULE_EV_AFCD_REQUEST, payload, sizeof payload) != POSRULE_OK)
		PR_ERR("Unable to process request\n");
}

namespace {
// Where a notification's latitude, longitude and two horizontal axes end.
constexpr size_t MD_PAYLOAD_POSITION_END =
	offsetof(posrule_md_payload, location) + offsetof(posrule_location, minor_axis) + sizeof(double);
} // namespace

// Reads one mobile daemon notification. After the length, position and status checks, it advances
// md_seq and adds uncertainty through posrule_update_uncertainty. It then raises a location update
// only when posrule_update_location stored the fix.
void posrule_md_cb(cvx_usched *sched, void *arg, int fd)
{
	auto *ctx = static_cast<posrule_ctx *>(arg);
	uint8_t buf[POSRULE_MD_NOTIF_MAX] = {0};
	int n = posrule_socket_md_read_resp(ctx, buf, sizeof buf);
	if (n == 0) {
		PR_INFO("Disconecting from mobile daemon\n");
		posrule_sched_remove_fd(sched, ctx->md_fd);
		close_fd(&ctx->md_fd);
		return;
	}
	if (n < 0) {
		PR_ERR("Unable to read from mobile daemon socket: %d, %s\n", fd, std::strerror(errno));
		return;
	}
	if (n < static_cast<int>(sizeof(posrule_ipc_header))) {
		PR_ERR("Too few bytes received. Got: %d\n", n);
		return;
	}
	posrule_ipc_header h;
	std::memcpy(&h, buf, sizeof h);
	const size_t got = static_cast<size_t>(n) - sizeof h;
	// h.length is compared as unsigned against the bytes after the header, and a larger value is
	// refused.
	if (h.length > got) {
		PR_ERR("Header length malformed. Got %d expect %zu\n", h.length, got);
		return;
	}
	// The payload is read into a zeroed area: what a daemon does not send
	// reads as zero. Its position must have come, though: a notification
	// that ends before the coordinates and the horizontal uncertainties
	// would otherwise place the phone at 0,0.
	if (got < MD_PAYLOAD_POSITION_END) {
		PR_ERR("Too few bytes received. Got: %d\n", n);
		return;
	}
	// A nonzero status drops the notification before md_seq moves, so the expected number stays
	// the same.
	if (h.status != 0) {
		PR_ERR("Bad response from mobile daemon. Status %d\n", static_cast<int>(h.status));
		return;
	}
	PR_INFO("MSG_TYPE:%x, Len:%d, SeqNo:%u, Timestamp:%lld, Status:%x\n", h.type, h.length, h.sequence,
		static_cast<long long>(h.time), h.status);
	// A sequence gap is only logged, and md_seq resyncs to the number received plus one.
	if (h.sequence != ctx->md_seq)
		PR_INFO("MD notificaiton seq_no mismatch, expected %d found %d\n", static_cast<int>(ctx->md_seq),
			static_cast<int>(h.sequence));
	ctx->md_seq = h.sequence + 1;
	posrule_md_payload p;
	std::memcpy(&p, buf + sizeof h, sizeof p);
	PR_INFO("Received...\n\tlatitude=%f\n\tlongitude=%f\n\tmajor_axis=%f\n\tminor_axis=%f\n\taltitude=%f\n"
		"\taltitude uncertainty=%f\n",
		p.location.latitude, p.location.longitude, p.location.major_axis, p.location.minor_axis,
		p.location.height, p.location.vertical_uncertainty);
	if (posrule_update_uncertainty(ctx, &p) != POSRULE_OK) {
		PR_ERR("Could not add uncertainty to measure\n");
		return;
	}
	// Source 0 marks the mobile daemon, both here and in the event payload.
	if (posrule_update_location(0, &p.location) == 1) {
		const uint32_t source = 0;
		if (raise_event(ctx, POSRULE_EV_LOCATION_UPDATE, &source, sizeof source) != POSRULE_OK)
			PR_ERR("Unable to handle event\n");
	}
}

// Parses one eapd datagram: the interface name from its first bytes, a big-endian event number at
// offset 44 and a MAC at offset 64. Events 8 and 10 append the MAC to the interface's association
// list, capped at POSRULE_ASSOC_MAX, and raise New Association even when the add did not happen.
// Event 12 removes the first matching MAC.
void posrule_eapd_cb(cvx_usched *sched, void *arg, int fd)
{
	auto *ctx = static_cast<posrule_ctx *>(arg);
	// The buffer is static and is cleared on every call, so no byte of an earlier datagram shows
	// through.
	static uint8_t buf[POSRULE_EAPD_MAX];
	std::memset(buf, 0, sizeof buf);
	int n = posrule_socket_eapd_read(ctx, buf, sizeof buf);
	// A datagram socket has no end of file: 0 bytes is an empty datagram,
	// which anybody on the router can send; it is dropped like any other
	// short one instead of closing the socket.
	if (n < 0) {
		PR_ERR("Unable to read from eapd socket: %d\n", fd);
		return;
	}
	if (n < POSRULE_EAPD_MIN) {
		PR_ERR("Invalid length of message\n");
		return;
	}
	char ifname[POSRULE_IFNAME_LEN];
	// The name is cut to at most POSRULE_IFNAME_LEN - 1 characters.
	copy_text(ifname, sizeof ifname, reinterpret_cast<const char *>(buf), POSRULE_IFNAME_LEN - 1);
	uint32_t event_be;
	std::memcpy(&event_be, buf + 44, 4);
	// The event number arrives in network byte order.
	const int event = static_cast<int>(ntohl(event_be));
	const uint8_t *mac = buf + 64;
	PR_INFO("Received event: %d on %s from " MACF "\n", event, ifname, MACA(mac));
	if (event == 8 || event == 10) {
		int idx = posrule_utils_get_ifidx_from_name(ctx, ifname);
		if (idx < 0) {
			PR_ERR("Interface %s not found in list\n", ifname);
		} else {
			posrule_iface *ifc = ctx->ifaces[idx];
			if (ifc->assoc_count >= POSRULE_ASSOC_MAX) {
				// A flood of association events must not grow the list without end.
				PR_WARN("Association list of %s is full, not adding " MACF "\n", ifname, MACA(mac));
			} else {
				PR_INFO("Adding " MACF " to assoclist\n", MACA(mac));
				auto *node = static_cast<posrule_assoc *>(std::calloc(1, sizeof(posrule_assoc)));
				if (!node) {
					PR_ERR("No memory avaiable for calloc\n");
				} else {
					std::memcpy(node->mac, mac, 6);
					// Appends at the tail, between the last node (head->prev) and the head.
					posrule_assoc *head = assoc_head(ifc);
					node->next = head;
					node->prev = head->prev;
					head->prev->next = node;
					head->prev = node;
					ifc->assoc_count++;
				}
			}
		}
		raise_event(ctx, POSRULE_EV_NEW_ASSOCIATION, nullptr, 0);
	} else if (event == 12) {
		int idx = posrule_utils_get_ifidx_from_name(ctx, ifname);
		if (idx < 0) {
			PR_ERR("Interface %s not found in list\n", ifname);
			return;
		}
		posrule_iface *ifc = ctx->ifaces[idx];
		posrule_assoc *head = assoc_head(ifc);
		// Only the first node with that MAC is removed; duplicates left by repeated association
		// events stay, each one counted in assoc_count.
		for (posrule_assoc *a = head->next; a != head; a = a->next) {
			if (std::memcmp(a->mac, mac, 6) != 0)
				continue;
			PR_INFO("Removing " MACF " from assoclist\n", MACA(mac));
			a->prev->next = a->next;
			a->next->prev = a->prev;
			ifc->assoc_count--;
			std::free(a);
			return;
		}
		PR_ERR("No MAC found for " MACF "\n", MACA(mac));
	} else {
		PR_WARN("Unknown event received: %d\n", event);
	}
}

// Reconnects the mobile daemon when md_fd is not open. It makes a single attempt (count 0), so the
// timer never blocks in a sleep, and then registers the new descriptor with posrule_md_cb.
void posrule_connect_md_timer_cb(cvx_usched *sched, void *arg)
{
	auto *ctx = static_cast<posrule_ctx *>(arg);
	if (ctx->md_fd > 0)
		return;
	ctx->md_fd = posrule_socket_md_try_connect(ctx, 0);
	if (ctx->md_fd > 0 && posrule_sched_add_fd(sched, ctx->md_fd, ctx, posrule_md_cb) != POSRULE_OK)
		PR_WARN("File descriptor not added to scheduler\n");
}

} // extern "C"
