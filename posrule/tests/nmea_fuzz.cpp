// Feeds arbitrary bytes through the GNSS client's line reader and parser.
#include <cstddef>
#include <cstdint>

#include "nmea.h"

namespace {

// Run only when a sentence gave the fix its position (latitude,
// longitude and height, each read from its own field), and when every line
// of an input of several reached the parser: the reach test asks that a
// seed gets to each.
__attribute__((noinline)) void position_read()
{
	static volatile int seen;
	seen = seen + 1;
}
__attribute__((noinline)) void every_sentence_read()
{
	static volatile int seen;
	seen = seen + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	g_posrule_msglevel = 0;
	nmea_fix st;
	nmea_line_reader r;
	size_t sentences = 0;
	auto sink = [&](const char *s, size_t n) {
		++sentences;
		const int before = st.flags;
		nmea_parse_sentence(&st, s, n);
		const int position = NMEA_FIX_LAT | NMEA_FIX_LON | NMEA_FIX_HEIGHT;
		if ((before & position) == 0 && (st.flags & position) == position && st.fix.latitude != 0 &&
		    st.fix.longitude != 0 && st.fix.height != 0)
			position_read();
		if (st.flags == NMEA_FIX_COMPLETE)
			st = nmea_fix{};
	};
	// Two chunks, so partial lines are exercised.
	size_t half = size / 2;
	r.feed(reinterpret_cast<const char *>(data), half, sink);
	r.feed(reinterpret_cast<const char *>(data) + half, size - half, sink);
	r.finish(sink);
	// Lines short enough to be sentences, the last one with or without its
	// end of line.
	size_t lines = 0;
	for (size_t at = 0, len = 0; at < size; ++at) {
		++len;
		if (data[at] == '\n' || at + 1 == size) {
			lines += len <= NMEA_SENTENCE_MAX ? 1 : 0;
			len = 0;
		}
	}
	if (lines > 1 && sentences == lines)
		every_sentence_read();
	return 0;
}
