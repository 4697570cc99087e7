// Encrypting and checksumming one 32 KiB frame (the largest the node
// receives) as the agent builds it, against the crypto library's own speed
// for AES-256-ECB on 32 KiB blocks (`openssl speed -evp aes-256-ecb`),
// measured in the same run. Prints "ratio <agent / openssl>".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cm_frame.h"

namespace {

constexpr int kFrame = 32768;
const unsigned char kKey[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
				16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

double g_agentBytesPerSec = 0;

void BM_EncryptAndChecksum(benchmark::State &state)
{
	// A text that fills the frame: cipher + header stay within 32 KiB.
	std::string text(kFrame - 12 - 17, 'x');
	for (auto _ : state) {
		int outLen = 0;
		unsigned char *m = cm_aesEncryptMsg(kKey, 13, text.c_str(), static_cast<int>(text.size() + 1),
						    &outLen);
		benchmark::DoNotOptimize(m);
		std::free(m);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() + 1));
}
BENCHMARK(BM_EncryptAndChecksum)->MinTime(2.0);

class Capture : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			auto it = r.counters.find("bytes_per_second");
			if (it != r.counters.end())
				g_agentBytesPerSec = it->second.value;
		}
		ConsoleReporter::ReportRuns(runs);
	}
};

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

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	Capture rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	const double base = openssl_bytes_per_sec();
	if (base <= 0 || g_agentBytesPerSec <= 0) {
		std::printf("baseline unavailable (openssl speed)\n");
		return 1;
	}
	std::printf("agent encrypt+crc32: %.1f MB/s\nopenssl aes-256-ecb: %.1f MB/s\nratio %.3f\n",
		    g_agentBytesPerSec / 1e6, base / 1e6, g_agentBytesPerSec / base);
	return 0;
}
