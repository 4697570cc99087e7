// Encrypting and checksumming one 32 KiB frame (the largest the node
// receives) as the agent builds it, against the crypto library's own speed
// for AES-256-ECB on 32 KiB blocks, the way `openssl speed -evp aes-256-ecb
// -bytes 32768` measures it (one context, one update per block).
//
// Both sides run in this binary on the same buffer size and are timed by the
// same clock, the thread's CPU time (kernel time included: what the frame
// path costs the system counts). Rounds alternate between the two sides and
// the best round of each is kept, so a busy stretch of the machine hurts
// neither side alone. `openssl speed` itself (which times user CPU only) runs
// afterwards as a cross-check. Prints "ratio <agent / libcrypto>".
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cm_frame.h"

namespace {

constexpr int kFrame = 32768;
constexpr int kRounds = 9;
constexpr double kRoundSeconds = 0.25;
const unsigned char kKey[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
				16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

double thread_cpu_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Keeps the compiler from dropping work whose result is not used.
template <typename T> void keep(T const &v)
{
	asm volatile("" : : "g"(v) : "memory");
}

// Runs step (which handles bytesPerStep bytes) for about kRoundSeconds of
// thread CPU time; bytes per second.
template <typename Step> double round_rate(Step step, size_t bytesPerStep)
{
	const double start = thread_cpu_seconds();
	double now = start;
	long steps = 0;
	// The clock is read every 128 steps (reading it costs a system call
	// on some machines).
	do {
		for (int i = 0; i < 128; i++)
			step();
		steps += 128;
		now = thread_cpu_seconds();
	} while (now - start < kRoundSeconds);
	return static_cast<double>(steps) * static_cast<double>(bytesPerStep) / (now - start);
}

// Runs openssl speed and returns its bytes per second for 32 KiB blocks.
double openssl_bytes_per_sec()
{
	int pfd[2];
	if (pipe(pfd) < 0)
		return 0;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(pfd[1], 1);
		close(pfd[0]);
		close(pfd[1]);
		const int devnull = open("/dev/null", O_WRONLY);
		if (devnull >= 0)
			dup2(devnull, 2);
		execlp("openssl", "openssl", "speed", "-evp", "aes-256-ecb", "-bytes", "32768", "-seconds",
		       "2", static_cast<char *>(nullptr));
		_exit(127);
	}
	close(pfd[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(pfd[0], buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(pfd[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	// The result line: "AES-256-ECB    7696177.13k" (1000s of bytes per s).
	const size_t at = out.rfind("AES-256-ECB");
	if (at == std::string::npos)
		return 0;
	double k = 0;
	if (std::sscanf(out.c_str() + at + 11, "%lfk", &k) != 1)
		return 0;
	return k * 1000.0;
}

} // namespace

int main()
{
	double load[3] = {0, 0, 0};
	getloadavg(load, 3);

	// The agent's frame: a text that fills it (cipher + header stay
	// within 32 KiB), encrypted, checksummed and logged as the agent
	// sends it.
	const std::string text(kFrame - 12 - 17, 'x');
	auto agent = [&] {
		int outLen = 0;
		unsigned char *m =
			cm_aesEncryptMsg(kKey, 13, text.c_str(), static_cast<int>(text.size() + 1), &outLen);
		keep(m);
		std::free(m);
	};

	// The library alone, as openssl speed runs it.
	std::vector<unsigned char> in(kFrame, 'x'), out(kFrame + 16);
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
	if (!ctx || !cipher || EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, nullptr) != 1) {
		std::printf("baseline unavailable (libcrypto)\n");
		return 1;
	}
	auto library = [&] {
		int n = 0;
		EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), kFrame);
		keep(n);
	};

	// Warm both up (caches, lazily loaded provider code).
	round_rate(agent, text.size() + 1);
	round_rate(library, kFrame);
	double bestAgent = 0, bestLib = 0;
	for (int r = 0; r < kRounds; r++) {
		if (r % 2 == 0) {
			bestAgent = std::max(bestAgent, round_rate(agent, text.size() + 1));
			bestLib = std::max(bestLib, round_rate(library, kFrame));
		} else {
			bestLib = std::max(bestLib, round_rate(library, kFrame));
			bestAgent = std::max(bestAgent, round_rate(agent, text.size() + 1));
		}
	}
	EVP_CIPHER_free(cipher);
	EVP_CIPHER_CTX_free(ctx);

	const double speed = openssl_bytes_per_sec();
	std::printf("rounds %d alternating, best of each, thread CPU time (kernel included), load %.2f\n",
		    kRounds, load[0]);
	std::printf("agent encrypt+crc32: %.1f MB/s\nlibcrypto aes-256-ecb: %.1f MB/s\nratio %.3f\n",
		    bestAgent / 1e6, bestLib / 1e6, bestAgent / bestLib);
	if (speed > 0)
		std::printf("openssl speed aes-256-ecb: %.1f MB/s (user CPU; cross-check)\n"
			    "ratio to openssl speed %.3f\n",
			    speed / 1e6, bestAgent / speed);
	else
		std::printf("openssl speed aes-256-ecb: unavailable\n");
	return 0;
}
