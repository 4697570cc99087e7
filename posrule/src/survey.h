#ifndef POSRULE_SURVEY_H
#define POSRULE_SURVEY_H

#include "posrule.h"

// Writes the survey record "capture=..." of one notification into out
// (cut to size - 1 characters); returns the untruncated length or -1.
int posrule_survey_record(const posrule_md_payload *payload, int32_t rssi, uint64_t frequency, char *out,
			  size_t size) __attribute__((visibility("hidden")));

#endif
