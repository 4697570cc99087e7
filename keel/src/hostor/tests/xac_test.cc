// The automaton scan against a naive multi-pattern search, and its edges.
// the standard headers first: the kernel shim that system headers pull in
// defines names (__init) that later standard headers use
#include <algorithm>
#include <random>
#include <tuple>
#include <numeric>
#include <ostream>
#include <gtest/gtest.h>


#include "hostor_test_util.h"

namespace {

std::vector<Hit> scan_all(struct LoadedXac &lx, const std::string &s, int *ret = nullptr);

struct Collect {
	std::vector<Hit> hits;
	int stop_after = -1;	// non-zero result after this many hits
};

int collect_cb(const u8 *, u32, u32 id, u32 end, u32 mlen, int, void *user)
{
	auto *c = static_cast<Collect *>(user);
	c->hits.push_back({id, end, mlen});
	if (c->stop_after >= 0 && static_cast<int>(c->hits.size()) >= c->stop_after)
		return 77;
	return 0;
}

std::vector<Hit> naive(const xcase &xc, const Bytes &text)
{
	std::vector<Hit> out;
	for (unsigned i = 0; i < xc.npats; i++) {
		const xcase_pat &p = xc.pats[i];
		for (size_t s = 0; s + p.len <= text.size(); s++) {
			if (!memcmp(text.data() + s, p.p, p.len))
				out.push_back({p.id, static_cast<uint32_t>(s + p.len),
					       xc.keylen ? p.len : 0});
		}
	}
	return out;
}

TEST(XacScan, MatchesNaiveSearchOnRandomSets)
{
	std::mt19937 rng(4711);
	size_t total_hits = 0;
	for (const xcase &xc : random_cases) {
		LoadedXac lx(bytes_of(xc.db, xc.dblen));
		ASSERT_EQ(lx.verify, 0) << "case with " << xc.npats << " patterns";
		LoadedXac prepared(bytes_of(xc.db, xc.dblen), true);
		ASSERT_EQ(prepared.verify, 0);
		std::string alpha = xc.alphabet;
		for (int t = 0; t < 30; t++) {
			Bytes text(rng() % 80);
			for (auto &b : text)
				b = (rng() % 16) ? alpha[rng() % alpha.size()] : static_cast<u8>(rng());
			// plant some patterns so that long ones occur too
			for (int k = 0; k < 3 && !text.empty(); k++) {
				const xcase_pat &p = xc.pats[rng() % xc.npats];
				size_t at = rng() % text.size();
				for (unsigned j = 0; j < p.len && at + j < text.size(); j++)
					text[at + j] = p.p[j];
			}
			Collect c;
			struct xac_scan_ctx ctx;
			xac_scan_ctx_init(&ctx, &lx.x, collect_cb, &c, 0);
			ASSERT_EQ(xac_scan(&ctx, text.data(), text.size()), 0);
			xac_scan_ctx_clean(&ctx);

			// with the side tables: the same hits in the same order
			Collect cp;
			xac_scan_ctx_init(&ctx, &prepared.x, collect_cb, &cp, 0);
			ASSERT_EQ(xac_scan(&ctx, text.data(), text.size()), 0);
			ASSERT_EQ(cp.hits, c.hits);

			// reported in input order: by the end of the automaton's part
			for (size_t i = 1; i < c.hits.size(); i++) {
				auto key_end = [&](const Hit &h) {
					if (!xc.keylen)
						return h.end;
					return h.end - h.len + std::min<uint32_t>(h.len, xc.keylen);
				};
				ASSERT_LE(key_end(c.hits[i - 1]), key_end(c.hits[i]));
			}
			auto want = naive(xc, text);
			std::sort(want.begin(), want.end());
			std::sort(c.hits.begin(), c.hits.end());
			ASSERT_EQ(c.hits, want) << "keylen " << xc.keylen;
			total_hits += want.size();
		}
	}
	EXPECT_GT(total_hits, 1000u);	// the sets do overlap
}

// The resolved transition table against the file's own failure walk: the
// same hits in the same order, with the table whole and with its rows cut
// short (the scan then walks the deeper states in the file and comes back),
// and with the record lists cut short (the outputs beyond them run the
// file's step).
TEST(XacScan, ResolvedTableAgreesWithTheFailureWalk)
{
	std::mt19937 rng(1212);
	size_t total_hits = 0, deep = 0, built = 0, long_scans = 0;
	for (const xcase &xc : random_cases) {
		LoadedXac plain(bytes_of(xc.db, xc.dblen));
		ASSERT_EQ(plain.verify, 0);
		for (u32 blobs : {0u, 1u, 300u})
		for (u32 rows : {0u, 1u, 2u, 3u, 5u, 9u}) {
			LoadedXac lx(bytes_of(xc.db, xc.dblen), true, rows, blobs);
			ASSERT_EQ(lx.verify, 0);
			ASSERT_NE(lx.x.dfa, nullptr);
			// rows found by a shift: a power of two entries long
			ASSERT_EQ(1u << lx.x.dshift, lx.x.drow);
			built++;
			if (lx.x.dix)
				deep++;
			if (!rows) {
				EXPECT_EQ(lx.x.dix, nullptr) << "every state has a row";
				EXPECT_GT(xac_memory(&lx.x), 0u);
			} else {
				EXPECT_LE(lx.x.drows, rows);
			}
			std::string alpha = xc.alphabet;
			for (int t = 0; t < 40; t++) {
				// runs of the alphabet, so that failure links are
				// followed deep, with an odd outside byte
				Bytes text(rng() % 120);
				for (auto &b : text)
					b = (rng() % 40) ? alpha[rng() % alpha.size()] : static_cast<u8>(rng());
				for (int k = 0; k < 4 && !text.empty(); k++) {
					const xcase_pat &p = xc.pats[rng() % xc.npats];
					size_t at = rng() % text.size();
					for (unsigned j = 0; j < p.len && at + j < text.size(); j++)
						text[at + j] = p.p[j];
				}
				Collect want, got;
				struct xac_scan_ctx ctx;
				xac_scan_ctx_init(&ctx, &plain.x, collect_cb, &want, 0);
				ASSERT_EQ(xac_scan(&ctx, text.data(), text.size()), 0);
				xac_scan_ctx_init(&ctx, &lx.x, collect_cb, &got, 0);
				ASSERT_EQ(xac_scan(&ctx, text.data(), text.size()), 0);
				ASSERT_EQ(got.hits, want.hits) << "rows " << rows << " blobs " << blobs;
				// and a scan that ends at its third or its 20th hit
				// (behind the outputs noted ahead of it) ends alike
				for (int stop : {3, 20}) {
					Collect ws, gs;
					ws.stop_after = gs.stop_after = stop;
					xac_scan_ctx_init(&ctx, &plain.x, collect_cb, &ws, 0);
					int rw = xac_scan(&ctx, text.data(), text.size());
					xac_scan_ctx_init(&ctx, &lx.x, collect_cb, &gs, 0);
					ASSERT_EQ(xac_scan(&ctx, text.data(), text.size()), rw);
					ASSERT_EQ(gs.hits, ws.hits);
				}
				total_hits += want.hits.size();
				if (want.hits.size() > 40)
					long_scans++;
			}
		}
	}
	EXPECT_GT(total_hits, 10000u);
	EXPECT_GT(deep, built / 4);	// the walk below the table was taken
	EXPECT_GT(long_scans, 100u);	// more outputs than are noted at once
}

// The record lists of one output, sorted by the byte behind the match:
// more than 31 different bytes (the rarer ones share a bucket), a record
// that needs nothing behind the match (in every list, in chain order) and
// one that needs its suffix only.
TEST(XacScan, RecordListsByTheByteBehindTheMatch)
{
	Bytes db(db_buckets, db_buckets + sizeof(db_buckets));
	LoadedXac plain(db);
	LoadedXac lx(db, true);
	ASSERT_EQ(lx.verify, 0);
	ASSERT_NE(lx.x.dfa, nullptr);
	int shared = 0;
	for (int i = 0; i < 256; i++)
		shared += lx.x.kb[i] == 30;	// the shared bucket
	EXPECT_GT(shared, 1);
	std::string text;
	for (int c = 0x21; c < 0x7f; c++)
		text += std::string("ab") + static_cast<char>(c) + "yz" +
			"ab" + static_cast<char>(c) + "q";
	text += "abyzab";
	auto want = scan_all(plain, text);
	EXPECT_EQ(scan_all(lx, text), want);
	// every "ab" reports pattern 1; each of the 94 bytes its own pattern,
	// digits their second one; "abyz" once, at the end
	size_t ab = 0;
	for (size_t i = 0; i + 1 < text.size(); i++)
		ab += text.compare(i, 2, "ab") == 0;
	EXPECT_EQ(want.size(), ab + 94 + 10 + 1);
	EXPECT_EQ(scan_all(lx, "ab"), (std::vector<Hit>{{1, 2, 2}}));
	EXPECT_EQ(scan_all(lx, "ab5q"), (std::vector<Hit>{{1, 2, 2}, {0x235, 4, 4}}));
	EXPECT_EQ(scan_all(lx, "ab5yz"), (std::vector<Hit>{{1, 2, 2}, {0x135, 5, 5}}));
	EXPECT_EQ(scan_all(lx, "abyz"), (std::vector<Hit>{{1, 2, 2}, {2, 4, 4}}));
	EXPECT_EQ(scan_all(lx, "ab\x01"), (std::vector<Hit>{{1, 2, 2}}));
}

TEST(XacScan, NonZeroCallbackResultEndsTheScan)
{
	// the first random set with a chain of records (two patterns sharing
	// the automaton's part) stops before the second record
	for (const xcase &xc : random_cases) {
		if (!xc.keylen)
			continue;
		for (unsigned i = 0; i < xc.npats; i++) {
			for (unsigned j = 0; j < xc.npats; j++) {
				const xcase_pat &a = xc.pats[i], &b = xc.pats[j];
				if (i == j || a.len <= xc.keylen || b.len <= xc.keylen ||
				    memcmp(a.p, b.p, xc.keylen) || a.len != b.len)
					continue;
				LoadedXac lx(bytes_of(xc.db, xc.dblen));
				Bytes text(a.p, a.p + a.len);
				Collect all, first;
				first.stop_after = 1;
				struct xac_scan_ctx ctx;
				xac_scan_ctx_init(&ctx, &lx.x, collect_cb, &all, 0);
				EXPECT_EQ(xac_scan(&ctx, text.data(), text.size()), 0);
				xac_scan_ctx_init(&ctx, &lx.x, collect_cb, &first, 0);
				EXPECT_EQ(xac_scan(&ctx, text.data(), text.size()), 77);
				EXPECT_EQ(first.hits.size(), 1u);
				EXPECT_GE(all.hits.size(), 1u);
				return;
			}
		}
	}
	GTEST_SKIP() << "no chained records in the random sets";
}

// A small hand-checked database: patterns "abc" (1), "bc" (2), "c" (3).
Bytes small_db(bool anchored_flag)
{
	Bytes db(db_abc, db_abc + sizeof(db_abc));
	if (anchored_flag)
		db[12 + XAC_H_FLAGS] |= XAC_F_ANCHORED;
	return db;
}

std::vector<Hit> scan_all(LoadedXac &lx, const std::string &s, int *ret)
{
	Collect c;
	struct xac_scan_ctx ctx;
	xac_scan_ctx_init(&ctx, &lx.x, collect_cb, &c, 0);
	int r = xac_scan(&ctx, reinterpret_cast<const u8 *>(s.data()), s.size());
	if (ret)
		*ret = r;
	return c.hits;
}

TEST(XacScan, SuffixPatternsReportedAlongTheFailureChain)
{
	LoadedXac lx(small_db(false));
	ASSERT_EQ(lx.verify, 0);
	auto hits = scan_all(lx, "xabcx");
	std::vector<Hit> want = {{1, 4, 3}, {2, 4, 2}, {3, 4, 1}};
	EXPECT_EQ(hits, want);
}

TEST(XacScan, ByteOutsideTheAlphabetResetsOrEndsAnchoredScan)
{
	LoadedXac lx(small_db(false));
	// 'z' is outside the alphabet: "ab" then z then "c" finds only "c"
	EXPECT_EQ(scan_all(lx, "abzc"), (std::vector<Hit>{{3, 4, 1}}));
	LoadedXac an(small_db(true));
	ASSERT_EQ(an.verify, 0);
	int ret = -1;
	EXPECT_TRUE(scan_all(an, "zabc", &ret).empty());
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(scan_all(an, "abc").size(), 3u);
	// an anchored scan ends at the first byte it cannot take
	EXPECT_TRUE(scan_all(an, "babc", &ret).empty());
	EXPECT_EQ(ret, 0);
}

TEST(XacScan, TailRunningPastTheInputDoesNotMatch)
{
	LoadedXac lx(Bytes(db_tail, db_tail + sizeof(db_tail)));
	ASSERT_EQ(lx.verify, 0);
	// "abcdefgh" with an automaton part of 2: the tail is "cdefgh"
	EXPECT_TRUE(scan_all(lx, "abcdefg").empty());
	EXPECT_EQ(scan_all(lx, "abcdefgh"), (std::vector<Hit>{{9, 8, 8}}));
}

TEST(XacScan, SuffixTableEntries)
{
	LoadedXac lx(Bytes(db_suffix, db_suffix + sizeof(db_suffix)));
	ASSERT_EQ(lx.verify, 0);
	EXPECT_EQ(lx.x.sufw, 3u);
	EXPECT_GT(lx.x.suflen, 3u);
	EXPECT_EQ(scan_all(lx, "abxyz"), (std::vector<Hit>{{1, 5, 5}}));
	EXPECT_TRUE(scan_all(lx, "abxy").empty());	// the suffix runs past the end
	EXPECT_EQ(scan_all(lx, "cdqqcdxyz"), (std::vector<Hit>{{3, 4, 4}, {2, 9, 5}}));
}

TEST(XacScan, OutputTableWithModulusZero)
{
	LoadedXac lx(Bytes(db_mod0, db_mod0 + sizeof(db_mod0)));
	ASSERT_EQ(lx.verify, 0);
	EXPECT_EQ(lx.x.mod, 0u);
	// "ab" ends inside "abc": its output goes through the table
	EXPECT_EQ(scan_all(lx, "ab"), (std::vector<Hit>{{5, 2, 0}}));
	EXPECT_EQ(scan_all(lx, "abc"), (std::vector<Hit>{{5, 2, 0}, {6, 3, 0}}));
}

TEST(XacScan, EmptyInputAndContextHelpers)
{
	LoadedXac lx(small_db(false));
	struct xac_scan_ctx *ctx = xac_scan_ctx_new(&lx.x, collect_cb, nullptr, 0);
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(xac_scan(ctx, reinterpret_cast<const u8 *>(""), 0), 0);
	xac_scan_ctx_free(ctx);
}

// An anchored automaton keeps the file's walk (it ends where the walk
// would follow a failure link).
TEST(XacScan, AnchoredAutomatonHasNoResolvedTable)
{
	LoadedXac an(small_db(true), true);
	ASSERT_EQ(an.verify, 0);
	EXPECT_EQ(an.x.dfa, nullptr);
	EXPECT_EQ(scan_all(an, "abc").size(), 3u);
	LoadedXac lx(small_db(false), true);
	ASSERT_NE(lx.x.dfa, nullptr);
	EXPECT_EQ(scan_all(lx, "xabcx"), (std::vector<Hit>{{1, 4, 3}, {2, 4, 2}, {3, 4, 1}}));
}

} // namespace
