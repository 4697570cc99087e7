// Helpers of the hostor unit tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "xac.h"
#include "xdb.h"
#include "hostor.h"
#include "kshim.h"
}

#include "hostor_cases.h"

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const unsigned char *p, size_t n) { return Bytes(p, p + n); }

inline uint32_t rd32(const Bytes &b, size_t off)
{
	return get_unaligned_le32(b.data() + off);
}

inline void wr32(Bytes &b, size_t off, uint32_t v)
{
	put_unaligned_le32(v, b.data() + off);
}

// An automaton set up over a copy of a database file, as the loader does.
struct LoadedXac {
	Bytes data;
	struct xac x {};
	int verify = 0;
	// prepared: with the side tables a loaded slot has; rows: the limit of
	// the resolved table's rows, blobs: that of its record lists in bytes
	// (0: the module's own)
	explicit LoadedXac(Bytes d, bool prepared = false, u32 rows = 0, u32 blobs = 0)
		: data(std::move(d))
	{
		xac_setup(&x, data.data());
		verify = xac_verify(&x);
		x.dense_rows = rows;
		x.blob_limit = blobs;
		if (prepared && !verify)
			verify = xac_prepare(&x);
	}
	~LoadedXac() { xac_release(&x); }
	LoadedXac(const LoadedXac &) = delete;
	LoadedXac &operator=(const LoadedXac &) = delete;
};

struct Hit {
	uint32_t id, end, len;
	bool operator<(const Hit &o) const
	{
		return std::tie(end, id, len) < std::tie(o.end, o.id, o.len);
	}
	bool operator==(const Hit &o) const
	{
		return id == o.id && end == o.end && len == o.len;
	}
};

// Loads a database file into a slot through a buffer of the module's kind.
inline int load_slot(int slot, const Bytes &db)
{
	u8 *buf = static_cast<u8 *>(vmalloc(db.size()));
	memcpy(buf, db.data(), db.size());
	int ret = xdb_load_mem(slot, buf, static_cast<int>(db.size()));
	if (ret)
		vfree(buf);
	return ret;
}
