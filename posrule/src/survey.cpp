// Survey upload: each phone measurement is posted as one form field
// "capture" to the address in posrule_survey_url.
#include "log.h"
#include "posrule.h"
#include "survey.h"
#include "text.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

// Buffer handed to posrule_survey_record; a record longer than 399 characters loses its last
// columns.
constexpr size_t BODY_LEN = 400;

// A phone text for the record: "N/A" when empty, ',' made ';' so it stays
// one column.
void survey_text(char *out, size_t size, const char *in, size_t max)
{
	// copy_text stops at max characters or size - 1, whichever is less, so out is always
	// terminated.
	copy_text(out, size, in, max);
	if (!out[0]) {
		std::snprintf(out, size, "N/A");
		return;
	}
	// A comma would split the record into extra columns; turning each into ';' keeps the count at
	// 14, so "a,b" becomes "a;b".
	for (char *p = out; *p; p++)
		if (*p == ',')
			*p = ';';
}

// Only these three exact values map to a code; any other value, even 2450000001, gives 0.
unsigned band_code(uint64_t freq)
{
	switch (freq) {
	case 2450000000ull: return 2;
	case 5500000000ull: return 5;
	case 6500000000ull: return 6;
	default: return 0;
	}
}

bool http_url(const char *url)
{
	return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// Pairs curl_global_init with curl_global_cleanup, and cleans up only when init succeeded; it is
// built per call, so each upload inits again.
struct CurlGlobal {
	CURLcode rc;
	CurlGlobal() : rc(curl_global_init(CURL_GLOBAL_ALL)) {}
	~CurlGlobal()
	{
		if (rc == CURLE_OK)
			curl_global_cleanup();
	}
};

} // namespace

int posrule_survey_record(const posrule_md_payload *p, int32_t rssi, uint64_t frequency, char *out, size_t size)
{
	char when[30];
	const time_t t = static_cast<time_t>(p->measured_at);
	struct tm tm;
	if (!localtime_r(&t, &tm)) {
		PR_ERR("localtime() call failed");
		std::snprintf(when, sizeof when, "N/A");
	} else if (std::strftime(when, sizeof when, "%Y-%m-%d %T %z", &tm) == 0) {
		PR_ERR("strftime returned 0");
		std::snprintf(when, sizeof when, "N/A");
	}
	char htype[16];
	switch (p->location.height_type) {
	case POSRULE_HEIGHT_AGL: std::snprintf(htype, sizeof htype, "AGL"); break;
	case POSRULE_HEIGHT_AMSL: std::snprintf(htype, sizeof htype, "AMSL"); break;
	case POSRULE_HEIGHT_WGS84: std::snprintf(htype, sizeof htype, "WGS84"); break;
	// An unknown height type is written as its number, so 7 appears as "7".
	default: std::snprintf(htype, sizeof htype, "%" PRIu32, p->location.height_type); break;
	}
	char email[64], model[POSRULE_MD_TEXT_LEN + 1], text2[POSRULE_MD_TEXT_LEN + 1];
	char setting[256];
	posrule_nvram_get("posrule_survey_email", setting, sizeof setting);
	// The second size argument caps the email at 63 characters before the "N/A" and comma
	// handling.
	survey_text(email, sizeof email, setting, sizeof email - 1);
	survey_text(model, sizeof model, p->model, POSRULE_MD_TEXT_LEN);
	survey_text(text2, sizeof text2, p->text2, POSRULE_MD_TEXT_LEN);
	struct in_addr a;
	// client_ipv4 goes into s_addr unchanged, so it is read in network byte order.
	a.s_addr = p->client_ipv4;
	char ip[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &a, ip, sizeof ip);
	const posrule_location &l = p->location;
	// %.64s caps each text column at 64 characters; n is the untruncated length, so a value of
	// size or more means the record was cut.
	int n = std::snprintf(out, size, "capture=%lld,%s,%.6f,%.6f,%.6f,%.6f,%s,%.6f,%d,%u,%.64s,%.64s,%.64s,%s",
			      static_cast<long long>(p->measured_at), when, l.latitude, l.longitude, l.major_axis,
			      l.height, htype, l.vertical_uncertainty, static_cast<int>(rssi), band_code(frequency),
			      email, model, text2, ip);
	return n < 0 ? -1 : n;
}

namespace {

// libcurl write callback that drops every byte of the answer.
size_t discard_answer(char *, size_t size, size_t count, void *)
{
	// Returning the full byte count tells libcurl that every byte was taken; a smaller value would
	// end the transfer with a write error.
	return size * count;
}

} // namespace

extern "C" int posrule_utils_post_location_data(const posrule_md_payload *payload, int32_t rssi,
						uint64_t frequency)
{
	char url[1024];
	// A missing setting means no survey, not a failure, so the caller gets POSRULE_OK.
	if (posrule_nvram_get("posrule_survey_url", url, sizeof url) != POSRULE_OK) {
		PR_INFO("No URL, skipping measurement survey.\n");
		return POSRULE_OK;
	}
	if (!http_url(url)) {
		PR_ERR("Survey address is not http or https, skipping: %s\n", url);
		return POSRULE_E_GENERAL;
	}
	std::unique_ptr<char, void (*)(void *)> body(static_cast<char *>(std::malloc(BODY_LEN)), &std::free);
	if (!body) {
		PR_ERR("malloc failure for data_str (%u bytes)\n", static_cast<unsigned>(BODY_LEN));
		return POSRULE_E_NOMEM;
	}
	// The record is cut at 399 characters like any survey line.
	posrule_survey_record(payload, rssi, frequency, body.get(), BODY_LEN);
	PR_INFO("POST data: %s\n", body.get());

	// Declared before the easy handle so it is destroyed after it: curl_easy_cleanup runs before
	// curl_global_cleanup on every return.
	CurlGlobal global;
	if (global.rc != CURLE_OK) {
		PR_ERR("curl_gloval_init() failed: %s\n", curl_easy_strerror(global.rc));
		return POSRULE_E_GENERAL;
	}
	std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), &curl_easy_cleanup);
	if (!curl) {
		PR_ERR("curl_easy_init() failed!\n");
		return POSRULE_E_GENERAL;
	}
	// Form-encode the record's value: a phone text holding '&' or '=' stays
	// inside the one field instead of adding fields of its own.
	const char *value = body.get() + std::strlen("capture=");
	// Length 0 makes libcurl measure value itself; every byte but letters, digits and -._~ is
	// percent-encoded, so "a,b" becomes "a%2Cb".
	std::unique_ptr<char, void (*)(void *)> escaped(curl_easy_escape(curl.get(), value, 0), &curl_free);
	if (!escaped) {
		PR_ERR("malloc failure for data_str (%u bytes)\n", static_cast<unsigned>(BODY_LEN));
		return POSRULE_E_NOMEM;
	}
	// form must outlive curl_easy_perform, because CURLOPT_POSTFIELDS keeps only the pointer and
	// does not copy the data.
	std::string form = std::string("capture=") + escaped.get();
	CURLcode rc = curl_easy_setopt(curl.get(), CURLOPT_URL, url);
	if (rc != CURLE_OK) {
		PR_ERR("curl_easy_setopt(CURLOPT_URL) failed: %s\n", curl_easy_strerror(rc));
		return POSRULE_E_GENERAL;
	}
	// Only plain web addresses: no file:, no other scheme, no redirect elsewhere.
	rc = curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
	if (rc == CURLE_OK)
		rc = curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
	if (rc != CURLE_OK) {
		PR_ERR("curl_easy_setopt(CURLOPT_PROTOCOLS_STR) failed: %s\n", curl_easy_strerror(rc));
		return POSRULE_E_GENERAL;
	}
	rc = curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
	if (rc == CURLE_OK)
		rc = curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form.c_str());
	if (rc != CURLE_OK) {
		PR_ERR("curl_easy_setopt(CURLOPT_POSTFIELDS) failed: %s\n", curl_easy_strerror(rc));
		return POSRULE_E_GENERAL;
	}
	// Limits the whole transfer, connecting included, to 8 seconds; a timeout comes back from
	// curl_easy_perform as an error.
	rc = curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 8L);
	if (rc != CURLE_OK) {
		PR_ERR("curl_easy_setopt(CURLOPT_TIMEOUT) failed: %s\n", curl_easy_strerror(rc));
		return POSRULE_E_GENERAL;
	}
	// The server's answer is not read; without a sink of our own libcurl
	// would print it on standard output, which is the host's log.
	rc = curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_answer);
	if (rc != CURLE_OK) {
		PR_ERR("curl_easy_setopt(CURLOPT_WRITEFUNCTION) failed: %s\n", curl_easy_strerror(rc));
		return POSRULE_E_GENERAL;
	}
	// Keeps libcurl from using signals to time out name lookups.
	curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
	// Only transfer errors fail here; an HTTP error status still gives CURLE_OK, because
	// CURLOPT_FAILONERROR is not set.
	rc = curl_easy_perform(curl.get());
	if (rc != CURLE_OK) {
		PR_ERR("curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
		return POSRULE_E_GENERAL;
	}
	PR_INFO("POST Success\n");
	return POSRULE_OK;
}
