// NMEA 0183 sentences of the GNSS daemon, assembled into one fix.
#ifndef POSRULE_NMEA_H
#define POSRULE_NMEA_H

#include <cstddef>
#include <string>

#include "posrule.h"

// Bits of nmea_fix::flags: which parts of the fix are present.
enum : int {
	NMEA_FIX_LAT = 0x01,
	NMEA_FIX_LON = 0x02,
	NMEA_FIX_MAJOR = 0x04,
	NMEA_FIX_MINOR = 0x08,
	NMEA_FIX_ORIENT = 0x10,
	NMEA_FIX_HEIGHT = 0x20,
	NMEA_FIX_VERT = 0x40,
	NMEA_FIX_COMPLETE = 0x7F,
};

constexpr size_t NMEA_SENTENCE_MAX = 160; // with its '\n'
constexpr size_t NMEA_FIELDS_MAX = 32;

struct nmea_fix {
	int flags = 0;
	posrule_location fix{};
};

// Parses one sentence (with or without its "\r\n") into the fix.
void nmea_parse_sentence(nmea_fix *st, const char *sentence, size_t len) __attribute__((visibility("hidden")));

// Splits a byte stream into sentences: whole lines of at most
// NMEA_SENTENCE_MAX characters; a longer line is dropped whole; a partial
// line is kept for the next chunk.
class nmea_line_reader {
public:
	// Calls sink(sentence, len) for every complete line in data.
	template <typename Sink> void feed(const char *data, size_t len, Sink &&sink)
	{
		for (size_t i = 0; i < len; i++) {
			const char c = data[i];
			if (dropping_) {
				if (c == '\n')
					dropping_ = false;
				continue;
			}
			if (line_.size() + 1 > NMEA_SENTENCE_MAX) {
				line_.clear();
				dropping_ = c != '\n';
				continue;
			}
			line_.push_back(c);
			if (c == '\n') {
				sink(line_.data(), line_.size());
				line_.clear();
			}
		}
	}
	// At end of input: a last line without '\n' is completed and handed on.
	template <typename Sink> void finish(Sink &&sink)
	{
		if (!dropping_ && !line_.empty() && line_.size() + 1 <= NMEA_SENTENCE_MAX) {
			line_.push_back('\n');
			sink(line_.data(), line_.size());
		}
		line_.clear();
		dropping_ = false;
	}
	void reset()
	{
		line_.clear();
		dropping_ = false;
	}

private:
	std::string line_;
	bool dropping_ = false;
};

#endif
