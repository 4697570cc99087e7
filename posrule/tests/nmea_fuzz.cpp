// Feeds arbitrary bytes through the GNSS client's line reader and parser.
#include <cstddef>
#include <cstdint>

#include "nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	g_posrule_msglevel = 0;
	nmea_fix st;
	nmea_line_reader r;
	auto sink = [&](const char *s, size_t n) {
		nmea_parse_sentence(&st, s, n);
		if (st.flags == NMEA_FIX_COMPLETE)
			st = nmea_fix{};
	};
	// Two chunks, so partial lines are exercised.
	size_t half = size / 2;
	r.feed(reinterpret_cast<const char *>(data), half, sink);
	r.feed(reinterpret_cast<const char *>(data) + half, size - half, sink);
	r.finish(sink);
	return 0;
}
