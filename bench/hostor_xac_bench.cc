// The name automaton (xac_scan) against Hyperscan in literal mode: the same
// 10,000, 100,000 and 1,000,000 patterns and the same 4096 domain names,
// throughput and nanoseconds per name, printed as the ratio xac / Hyperscan.
// The automaton is loaded as the module loads it (checked, then its side
// tables built). The two are measured alternately, each size several times
// over, and each keeps its best round: the machine's other load disturbs
// both alike rather than whichever happened to run at a busy moment.
#include <benchmark/benchmark.h>
#include <hs.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include "xac.h"
}

#ifndef HOSTOR_BENCH_DIR
// Without a directory from the build, the inputs are looked for in the working directory.
#define HOSTOR_BENCH_DIR "."
#endif

namespace {

// For example n = 10000 and ext ".xdb" give HOSTOR_BENCH_DIR/hostor_bench_10000.xdb.
std::string path(int n, const char *ext)
{
	return std::string(HOSTOR_BENCH_DIR) + "/hostor_bench_" + std::to_string(n) + ext;
}

// A missing or unreadable file yields an empty string, which the checks in Corpus then reject.
std::string slurp(const std::string &p)
{
	std::ifstream f(p, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// Both engines' inputs for one pattern count; ok becomes true only when every step of the
// constructor got through, and each benchmark skips the size otherwise.
struct Corpus {
	std::string file;		// the XDB, kept alive for the automaton
	struct xac x {};
	std::vector<std::string> names;
	size_t bytes = 0;
	hs_database_t *hs = nullptr;
	hs_scratch_t *scratch = nullptr;
	bool ok = false;

	explicit Corpus(int n)
	{
		file = slurp(path(n, ".xdb"));
		// The file is rejected when shorter than 588 bytes or when the size xac_size reads from
		// its start exceeds the bytes loaded, before xac_setup is given the data.
		if (file.size() < 588 || xac_size(reinterpret_cast<const u8 *>(file.data())) > file.size())
			return;
		xac_setup(&x, reinterpret_cast<const u8 *>(file.data()));
		// A nonzero result from the check or from building the side tables leaves ok false.
		if (xac_verify(&x) || xac_prepare(&x))
			return;
		std::ifstream nf(path(n, ".names"));
		for (std::string s; std::getline(nf, s);) {
			bytes += s.size();
			names.push_back(s);
		}
		std::vector<std::string> pats;
		std::vector<unsigned> ids;
		std::ifstream pf(path(n, ".pat"));
		unsigned id;
		// Each record is an id then a pattern, read as whitespace-separated tokens; reading stops
		// at the first record that does not parse.
		for (std::string p; pf >> id >> p;) {
			pats.push_back(p);
			ids.push_back(id);
		}
		// ptr points into the strings of pats, so pats must stay unchanged until the compile
		// below.
		std::vector<const char *> ptr;
		std::vector<size_t> len;
		std::vector<unsigned> flags(pats.size(), 0);
		for (auto &p : pats) {
			ptr.push_back(p.data());
			len.push_back(p.size());
		}
		hs_compile_error_t *err = nullptr;
		if (hs_compile_lit_multi(ptr.data(), flags.data(), ids.data(), len.data(),
					 pats.size(), HS_MODE_BLOCK, nullptr, &hs, &err) != HS_SUCCESS) {
			std::fprintf(stderr, "hyperscan: %s\n", err ? err->message : "?");
			hs_free_compile_error(err);
			return;
		}
		// Also false when no names were read, so an empty name list is skipped rather than timed.
		ok = hs_alloc_scratch(hs, &scratch) == HS_SUCCESS && !names.empty();
	}
	// Runs after an early return in the constructor too, when scratch and hs may still be null.
	~Corpus()
	{
		xac_release(&x);
		hs_free_scratch(scratch);
		hs_free_database(hs);
	}
};

// Each corpus is built on first use and kept for the process; the benchmarks call this before
// their timed loop, so loading and compiling are never timed and later rounds reuse the same data.
Corpus &corpus(int n)
{
	static std::map<int, std::unique_ptr<Corpus>> all;
	auto &c = all[n];
	if (!c)
		c = std::make_unique<Corpus>(n);
	return *c;
}

int xac_count(const u8 *, u32, u32, u32, u32, int, void *user)
{
	++*static_cast<uint64_t *>(user);
	return 0;
}

// Returning 0 lets Hyperscan go on scanning; every match is counted whatever its id or offset.
int hs_count(unsigned, unsigned long long, unsigned long long, unsigned, void *user)
{
	++*static_cast<uint64_t *>(user);
	return 0;
}

uint64_t xac_pass(Corpus &c)
{
	uint64_t hits = 0;
	struct xac_scan_ctx ctx;
	// One context serves every name, and hits adds up the matches of the whole list.
	xac_scan_ctx_init(&ctx, &c.x, xac_count, &hits, 0);
	for (const auto &s : c.names)
		xac_scan(&ctx, reinterpret_cast<const u8 *>(s.data()), static_cast<u32>(s.size()));
	return hits;
}

uint64_t hs_pass(Corpus &c)
{
	uint64_t hits = 0;
	for (const auto &s : c.names)
		hs_scan(c.hs, s.data(), static_cast<unsigned>(s.size()), 0, c.scratch, hs_count, &hits);
	return hits;
}

void BM_Xac(benchmark::State &st)
{
	Corpus &c = corpus(static_cast<int>(st.range(0)));
	if (!c.ok) {
		st.SkipWithError("benchmark inputs missing");
		return;
	}
	for (auto _ : st)
		benchmark::DoNotOptimize(xac_pass(c));
	st.SetItemsProcessed(st.iterations() * c.names.size());
	st.SetBytesProcessed(st.iterations() * c.bytes);
	// Match count from one extra untimed pass, so the two engines' hits can be compared.
	st.counters["hits"] = static_cast<double>(xac_pass(c));
}

void BM_Hyperscan(benchmark::State &st)
{
	Corpus &c = corpus(static_cast<int>(st.range(0)));
	if (!c.ok) {
		st.SkipWithError("benchmark inputs missing");
		return;
	}
	for (auto _ : st)
		benchmark::DoNotOptimize(hs_pass(c));
	st.SetItemsProcessed(st.iterations() * c.names.size());
	st.SetBytesProcessed(st.iterations() * c.bytes);
	st.counters["hits"] = static_cast<double>(hs_pass(c));
}

const int sizes[] = {10000, 100000, 1000000};
const int rounds = 5;

// Keeps each run's time per iteration for the ratio table.
class Collector : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> ns;
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const auto &r : runs)
			if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
				// the best round of each (see the top)
				auto it = ns.find(r.benchmark_name());
				double t = r.GetAdjustedRealTime();
				// Keeps the smallest time per name, e.g. "BM_Xac/10000", across the rounds.
				if (it == ns.end() || t < it->second)
					ns[r.benchmark_name()] = t;
			}
		ConsoleReporter::ReportRuns(runs);
	}
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	// Registration order alternates: xac then Hyperscan at 10000, then at 100000, and so on,
	// repeated for each round.
	for (int round = 0; round < rounds; round++)
		for (int n : sizes) {
			benchmark::RegisterBenchmark("BM_Xac", BM_Xac)->Arg(n);
			benchmark::RegisterBenchmark("BM_Hyperscan", BM_Hyperscan)->Arg(n);
		}
	Collector rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	std::ifstream la("/proc/loadavg");
	std::string l1, l5, l15;
	la >> l1 >> l5 >> l15;
	std::printf("\nns per name and MB/s, xac_scan against Hyperscan (literal mode), same patterns and names\n"
		    "(best of %d alternating rounds; load average %s %s %s)\n",
		    rounds, l1.c_str(), l5.c_str(), l15.c_str());
	std::printf("%9s %12s %12s %10s %10s %8s\n", "patterns", "xac ns/name", "hs ns/name",
		    "xac MB/s", "hs MB/s", "ratio");
	for (int n : sizes) {
		auto x = rep.ns.find("BM_Xac/" + std::to_string(n));
		auto h = rep.ns.find("BM_Hyperscan/" + std::to_string(n));
		if (x == rep.ns.end() || h == rep.ns.end())
			continue;
		Corpus &c = corpus(n);
		double names = static_cast<double>(c.names.size());
		double mb = static_cast<double>(c.bytes) / 1e6;
		// A time covers the whole name list: 409600 ns over 4096 names is 100 ns per name, and MB
		// / (ns * 1e-9) gives MB/s; a ratio above 1 means xac is slower.
		std::printf("%9d %12.1f %12.1f %10.1f %10.1f %8.2f\n", n, x->second / names,
			    h->second / names, mb / (x->second * 1e-9), mb / (h->second * 1e-9),
			    x->second / h->second);
		std::printf("%9s hits: xac %llu, hyperscan %llu\n", "",
			    static_cast<unsigned long long>(xac_pass(c)),
			    static_cast<unsigned long long>(hs_pass(c)));
	}
	benchmark::Shutdown();
	return 0;
}
