/*
 * Runs the payload heuristics over one captured payload and prints what
 * they found, for the capture tests:
 *   xr_probe FILE KIND DIR COUNT0 COUNT1 [PRESET_FLAG_BITS]
 * prints "flags=<bit,bit,..>", then "sni=", "host=", "ua=" lines with the
 * values found (host and user agent up to the line end).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xr.h"

static void print_value(const char *name, const u8 *p, const u8 *end)
{
	const u8 *q = p;

	while (q < end && *q != '\r' && *q != '\n')
		q++;
	printf("%s=%.*s\n", name, (int)(q - p), (const char *)p);
}

int main(int argc, char **argv)
{
	static u8 buf[65536];
	u8 flags[XR_FLAG_BYTES] = { 0 };
	u8 addr[16] = { 127, 0, 0, 1 };
	struct xr_ctx c;
	FILE *f;
	size_t n;
	unsigned int b;
	int first = 1;

	if (argc < 6) {
		fprintf(stderr, "usage: xr_probe FILE KIND DIR COUNT0 COUNT1 [BITS]\n");
		return 2;
	}
	f = fopen(argv[1], "rb");
	if (!f) {
		perror(argv[1]);
		return 2;
	}
	n = fread(buf, 1, sizeof(buf), f);
	fclose(f);
	if (argc > 6) {
		char *s = argv[6], *tok;

		for (tok = strtok(s, ","); tok; tok = strtok(NULL, ","))
			xr_flag_set(flags, (unsigned int)atoi(tok) & 63);
	}
	xr_init();
	memset(&c, 0, sizeof(c));
	c.cv.kind = (u32)atoi(argv[2]);
	c.cv.family = 1;
	c.cv.a.addr = c.cv.b.addr = addr;
	c.cv.flags = flags;
	c.pv.dir = (u32)atoi(argv[3]);
	c.pv.count[0] = (u16)atoi(argv[4]);
	c.pv.count[1] = (u16)atoi(argv[5]);
	c.pv.payload = buf;
	c.pv.payload_len = (s32)n;
	xr_heuristics(&c);

	printf("flags=");
	for (b = 0; b < 64; b++)
		if (xr_flag_test(flags, b)) {
			printf("%s%u", first ? "" : ",", b);
			first = 0;
		}
	printf("\n");
	if (c.sni)
		printf("sni=%.*s\n", (int)c.sni_len, (const char *)c.sni);
	if (c.host)
		print_value("host", c.host, buf + n);
	if (c.user_agent)
		print_value("ua", c.user_agent, buf + n);
	return 0;
}
