/*
 * Turns single NMEA sentences into updates of a caller-held nmea_fix: nmea_parse_sentence trims
 * the '$', line end and checksum, splits the rest into Fields views and dispatches on the type
 * letters. GGA and GNS set position and height, a LOR UNC sentence after them adds the
 * uncertainties, and each part sets its own flag bit. LOR PFM and GSV are only checked and logged.
 */
#include "nmea.h"

#include "log.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// f[i] points into the sentence and is not terminated, so every read goes through len[i], and a
// Fields must not outlive that sentence.
struct Fields {
	const char *f[NMEA_FIELDS_MAX];
	size_t len[NMEA_FIELDS_MAX];
	size_t n = 0;

	bool present(size_t i) const { return i < n && len[i] > 0; }
	bool equals(size_t i, const char *text) const
	{
		return i < n && len[i] == std::strlen(text) && std::memcmp(f[i], text, len[i]) == 0;
	}
	// A field as a decimal number; false when absent or not a finite number.
	bool number(size_t i, double *out) const
	{
		// Only digits, '.', '-' and '+' pass, so "1e3" or "nan" fail. strtod must also use the
		// whole field, so "1.2.3" fails too.
		if (!present(i) || len[i] >= 64)
			return false;
		char buf[64];
		std::memcpy(buf, f[i], len[i]);
		buf[len[i]] = '\0';
		for (size_t k = 0; k < len[i]; k++) {
			const char c = buf[k];
			if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+'))
				return false;
		}
		char *end = nullptr;
		double v = std::strtod(buf, &end);
		if (end != buf + len[i] || !std::isfinite(v))
			return false;
		*out = v;
		return true;
	}
	double number_or_zero(size_t i) const
	{
		double v = 0;
		return number(i, &v) ? v : 0.0;
	}
};

// ddmm.mmmm (or dddmm.mmmm) to degrees.
double nmea_degrees(double v)
{
	// Example: 4807.038 gives 48 + 7.038 / 60 = 48.1173.
	const double deg = std::trunc(v / 100.0);
	return deg + (v - deg * 100.0) / 60.0;
}

void parse_position(nmea_fix *st, const Fields &fl)
{
	double v;
	if (fl.number(2, &v)) {
		st->fix.latitude = fl.equals(3, "N") ? nmea_degrees(v) : -nmea_degrees(v);
		st->flags |= NMEA_FIX_LAT;
	}
	if (fl.number(4, &v)) {
		st->fix.longitude = fl.equals(5, "E") ? nmea_degrees(v) : -nmea_degrees(v);
		st->flags |= NMEA_FIX_LON;
	}
	if (fl.number(9, &v)) {
		st->fix.height = v;
		st->fix.height_type = POSRULE_HEIGHT_WGS84;
		st->flags |= NMEA_FIX_HEIGHT;
	}
}

void parse_lor_unc(nmea_fix *st, const Fields &fl)
{
	// Uncertainties belong to the position just read, before any other.
	if (st->flags != (NMEA_FIX_LAT | NMEA_FIX_LON | NMEA_FIX_HEIGHT))
		return;
	// Zero counts as absent and leaves its bit clear. The test above needs exactly the three
	// position bits, so a second UNC sentence for the same position is ignored.
	const double vert = fl.number_or_zero(6);
	const double major = fl.number_or_zero(9);
	const double minor = fl.number_or_zero(10);
	const double orient = fl.number_or_zero(11);
	if (vert != 0) {
		st->fix.vertical_uncertainty = vert;
		st->flags |= NMEA_FIX_VERT;
	}
	if (major != 0) {
		st->fix.major_axis = major;
		st->flags |= NMEA_FIX_MAJOR;
	}
	if (minor != 0) {
		st->fix.minor_axis = minor;
		st->flags |= NMEA_FIX_MINOR;
	}
	if (orient != 0) {
		st->fix.orientation = orient;
		st->flags |= NMEA_FIX_ORIENT;
	}
}

void nmea_parse_lor_pfm(const Fields &fl)
{
	static const struct {
		size_t field;
		const char *label;
	} labels[] = {{3, "HAL"}, {9, "RF"}, {14, "RTC"}, {17, "STO"}, {19, "LTO"}, {21, "SW"}};
	for (const auto &l : labels) {
		if (!fl.equals(l.field, l.label)) {
			PR_ERR("nmea_parse_lor_pfm error, expecting %s\n", l.label);
			return;
		}
	}
	(void)fl.equals(23, "CNTIN"); // a missing counter label is not reported
}

void parse_gsv(const Fields &fl)
{
	// The count is kept in one byte: a negative text wraps like any other.
	double in_view_mod = std::fmod(std::trunc(fl.number_or_zero(3)), 256.0);
	// Example: "-1" wraps to 255 and "300" to 44, and both are then logged.
	if (in_view_mod < 0)
		in_view_mod += 256.0;
	const int in_view = static_cast<int>(in_view_mod);
	if (in_view > 32)
		PR_ERR("Too many satellites %d, Max is %d\n", in_view, 32);
}

} // namespace

void nmea_parse_sentence(nmea_fix *st, const char *s, size_t len)
{
	if (len < 9)
		return;
	if (s[0] == '$') {
		s++;
		len--;
	}
	if (len && s[len - 1] == '\n')
		len--;
	if (len && s[len - 1] == '\r')
		len--;
	if (len >= 3 && s[len - 3] == '*')
		len -= 3; // the checksum is not verified
	Fields fl;
	size_t start = 0;
	// Running i up to len records the field after the last comma; fields past NMEA_FIELDS_MAX are
	// dropped.
	for (size_t i = 0; i <= len && fl.n < NMEA_FIELDS_MAX; i++) {
		if (i == len || s[i] == ',') {
			fl.f[fl.n] = s + start;
			fl.len[fl.n] = i - start;
			fl.n++;
			start = i + 1;
		}
	}
	if (fl.n == 0 || fl.len[0] < 5)
		return;
	// Skips the two talker letters, so "GPGGA" and "GNGGA" both reach the GGA case.
	const char *type = fl.f[0] + 2;
	if (std::memcmp(type, "GGA", 3) == 0 || std::memcmp(type, "GNS", 3) == 0) {
		parse_position(st, fl);
	} else if (std::memcmp(type, "LOR", 3) == 0) {
		if (fl.n < 3 || fl.len[2] < 3)
			return;
		// Only three bytes are compared, so a longer subtype starting with UNC or PFM matches too.
		if (std::memcmp(fl.f[2], "UNC", 3) == 0)
			parse_lor_unc(st, fl);
		else if (std::memcmp(fl.f[2], "PFM", 3) == 0)
			nmea_parse_lor_pfm(fl);
		// SAT: read, not used
	} else if (std::memcmp(type, "GSV", 3) == 0) {
		parse_gsv(fl);
	}
	// RMC, GSA and other types: not used
}
