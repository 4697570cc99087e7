// Two roads of outside input the message target does not take. The first
// byte picks:
//   0  the survey of a phone's measurement: the notification's payload (the
//      phone's texts, time and location; 224 bytes), the RSSI (4 bytes), the
//      band (1 byte) and the survey e-mail setting (the rest), posted to a
//      survey address on the target's own loopback. The sink checks that
//      the form holds exactly one field "capture" whose value, decoded, is
//      the survey record of the payload, that the record is cut at 399
//      characters, and that an uncut record has its 14 columns.
//   1  the GNSS client's own reading of the daemon's output pipe: a request
//      is started, the rest of the input is written into the pipe in pieces
//      (each piece's length from its first byte), the scheduler runs the
//      reader after each, then the daemon closes its end and the request's
//      time runs out. Checks: the daemon gets the start and the stop
//      command, every fix handed over is finite and there are no more fixes
//      than sentences, and a new request can start afterwards.
//
// The pipes live in a scratch folder of the target's own (made in the
// working directory, removed at exit); the survey address is in a network
// namespace of the target's own (it needs root, as the namespace runner
// does), where only the loopback is up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "cvx_host.h"
#include "posrule.h"
#include "survey.h"
#include "testing.h"

namespace {

std::string g_dir;

void remove_scratch()
{
	std::error_code ec;
	if (!g_dir.empty())
		std::filesystem::remove_all(g_dir, ec);
}

// --- the survey ---------------------------------------------------------

int g_sink = -1;
std::string g_url;
std::mutex g_bodyLock;
std::string g_body;
bool g_posted = false;

int hex(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// The survey address: takes one POST, keeps its body, answers 200.
void sink()
{
	for (;;) {
		const int fd = accept4(g_sink, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		struct timeval tv = {5, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		std::string in;
		char buf[4096];
		size_t head = std::string::npos, want = 0;
		ssize_t n;
		while ((n = read(fd, buf, sizeof buf)) > 0) {
			in.append(buf, static_cast<size_t>(n));
			if (head == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) {
				head += 4;
				std::string lower = in.substr(0, head);
				for (char &c : lower)
					c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
				const size_t cl = lower.find("content-length:");
				want = cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
			}
			if (head != std::string::npos && in.size() >= head + want)
				break;
		}
		{
			std::lock_guard<std::mutex> g(g_bodyLock);
			g_body = head == std::string::npos ? std::string() : in.substr(head);
			g_posted = true;
		}
		const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
		if (write(fd, answer, sizeof answer - 1) < 0) {
		}
		close(fd);
	}
}

void start_sink()
{
	if (unshare(CLONE_NEWNET) != 0) {
		std::fprintf(stderr, "posrule_survey_fuzz: a private network namespace (needs root): %s\n",
			     std::strerror(errno));
		std::exit(2);
	}
	const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct ifreq ifr {};
	std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
	if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0 ||
	    (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(s, SIOCSIFFLAGS, &ifr)) != 0)
		std::abort();
	close(s);
	g_sink = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (bind(g_sink, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(g_sink, 8) != 0 ||
	    getsockname(g_sink, reinterpret_cast<sockaddr *>(&a), &len) != 0)
		std::abort();
	g_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/survey";
	std::thread(sink).detach();
}

void survey(const uint8_t *data, size_t size)
{
	posrule_md_payload p;
	std::memset(&p, 0, sizeof p);
	std::memcpy(&p, data, std::min(size, sizeof p));
	size_t at = std::min(size, sizeof p);
	int32_t rssi = -60;
	if (size >= at + 4) {
		std::memcpy(&rssi, data + at, 4);
		at += 4;
	}
	static const uint64_t freqs[] = {2450000000ull, 5500000000ull, 6500000000ull, 0, 5900000000ull};
	uint64_t freq = freqs[0];
	if (size > at)
		freq = freqs[data[at++] % 5];
	const std::string email(reinterpret_cast<const char *>(data + at), size - at);
	nvram_set("posrule_survey_url", g_url.c_str());
	nvram_set("posrule_survey_email", email.c_str());

	char record[400];
	const int full = posrule_survey_record(&p, rssi, freq, record, sizeof record);
	{
		std::lock_guard<std::mutex> g(g_bodyLock);
		g_posted = false;
	}
	if (posrule_utils_post_location_data(&p, rssi, freq) != POSRULE_OK)
		std::abort(); // the sink is there and answers
	std::string body;
	{
		std::lock_guard<std::mutex> g(g_bodyLock);
		if (!g_posted)
			std::abort();
		body = g_body;
	}
	// One field, "capture", its value the record.
	if (body.compare(0, 8, "capture=") != 0 || body.find_first_of("&=", 8) != std::string::npos)
		std::abort();
	std::string value;
	for (size_t i = 8; i < body.size(); ++i) {
		if (body[i] == '%' && i + 2 < body.size() && hex(body[i + 1]) >= 0 && hex(body[i + 2]) >= 0) {
			value += static_cast<char>(hex(body[i + 1]) * 16 + hex(body[i + 2]));
			i += 2;
		} else {
			value += body[i] == '+' ? ' ' : body[i];
		}
	}
	const std::string want = record + 8;
	if (value != want || want.size() > 399 - 8)
		std::abort();
	if (full >= 0 && full < 400) {
		size_t commas = 0;
		for (char c : want)
			commas += c == ',';
		if (commas != 13)
			std::abort();
	}
}

// --- the GNSS daemon's pipes ---------------------------------------------

cvx_usched *g_sched;
int g_ctrl = -1;
std::string g_ctrlPath, g_nmeaPath;
int g_fixes = 0;
bool g_bad = false;

int on_fix(posrule_ctx *, const posrule_location *l)
{
	++g_fixes;
	for (double v : {l->latitude, l->longitude, l->major_axis, l->minor_axis, l->orientation, l->height,
			 l->vertical_uncertainty})
		if (!std::isfinite(v))
			g_bad = true;
	return 0;
}

std::string drain_ctrl()
{
	std::string out;
	char buf[256];
	ssize_t n;
	while ((n = read(g_ctrl, buf, sizeof buf)) > 0)
		out.append(buf, static_cast<size_t>(n));
	return out;
}

void gnss(const uint8_t *data, size_t size)
{
	posrule_ctx ctx{};
	ctx.sched = g_sched;
	g_fixes = 0;
	g_bad = false;
	drain_ctrl();
	if (gnss_loc_req(30, on_fix, &ctx) != 0)
		std::abort();
	const int w = open(g_nmeaPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (w < 0)
		std::abort();
	size_t sentences = 1;
	for (size_t at = 0; at < size;) {
		const size_t piece = std::min<size_t>(size - at, 1 + data[at] % 97);
		const ssize_t n = write(w, data + at, piece);
		for (size_t i = at; i < at + piece; ++i)
			sentences += data[i] == '\n' || data[i] == '\r' || data[i] == '$';
		at += piece;
		cvx_usched_poll(g_sched, 0);
		if (n < 0)
			break;
	}
	close(w);
	cvx_usched_poll(g_sched, 0); // the end of the file
	cvx_usched_advance(g_sched, 31ull * 1000000u);
	const std::string ctrl = drain_ctrl();
	if (ctrl != "$pglirm,req_pos,test\n$pglirm,stop,test\n" || g_bad ||
	    g_fixes > static_cast<int>(sentences)) {
		std::fprintf(stderr, "survey_fuzz: ctrl [%s], %d fixes for %zu sentences, bad %d\n", ctrl.c_str(),
			     g_fixes, sentences, g_bad);
		std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	g_posrule_msglevel = 0;
	char tmpl[] = "psf.XXXXXX";
	if (!mkdtemp(tmpl))
		std::abort();
	char *abs = realpath(tmpl, nullptr);
	g_dir = abs;
	std::free(abs);
	std::atexit(remove_scratch);
	g_ctrlPath = g_dir + "/ctrlpipe";
	g_nmeaPath = g_dir + "/nmeaout";
	if (mkfifo(g_ctrlPath.c_str(), 0600) != 0 || mkfifo(g_nmeaPath.c_str(), 0600) != 0)
		std::abort();
	posrule_test_set_gnss_pipes(g_ctrlPath.c_str(), g_nmeaPath.c_str());
	g_ctrl = open(g_ctrlPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	g_sched = cvx_usched_create(1);
	if (g_ctrl < 0 || !g_sched)
		std::abort();
	start_sink();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	if (data[0] % 2 == 0)
		survey(data + 1, size - 1);
	else
		gnss(data + 1, size - 1);
	return 0;
}
