/*
 * procwrite FILE TEXT: one write(2) of TEXT (no newline added; \n, \r, \t,
 * \\ and \xHH are decoded) to FILE. Prints "ok <bytes>" or "error <errno
 * name>" so guest tests can tell refusals apart; exit 0 or 1.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *errname(int e)
{
	static const struct { int e; const char *n; } names[] = {
		{ EINVAL, "EINVAL" }, { EBUSY, "EBUSY" }, { ENOMEM, "ENOMEM" },
		{ EFAULT, "EFAULT" }, { ENOENT, "ENOENT" }, { EIO, "EIO" },
		{ ENODEV, "ENODEV" }, { EBADF, "EBADF" }, { EPERM, "EPERM" },
		{ E2BIG, "E2BIG" }, { EEXIST, "EEXIST" }, { ENOSPC, "ENOSPC" },
	};
	size_t i;

	for (i = 0; i < sizeof(names) / sizeof(names[0]); i++)
		if (names[i].e == e)
			return names[i].n;
	return "other";
}

static size_t decode(const char *in, char *out)
{
	size_t n = 0;

	while (*in) {
		if (in[0] == '\\' && in[1]) {
			char c = in[1];

			in += 2;
			if (c == 'n') {
				out[n++] = '\n';
			} else if (c == 'r') {
				out[n++] = '\r';
			} else if (c == 't') {
				out[n++] = '\t';
			} else if (c == 'x' && in[0] && in[1]) {
				char hex[3] = { in[0], in[1], 0 };

				out[n++] = (char)strtol(hex, NULL, 16);
				in += 2;
			} else {
				out[n++] = c;
			}
		} else {
			out[n++] = *in++;
		}
	}
	return n;
}

int main(int argc, char **argv)
{
	char *text;
	size_t len;
	ssize_t w;
	int fd;

	if (argc != 3) {
		fprintf(stderr, "usage: procwrite FILE TEXT\n");
		return 2;
	}
	text = malloc(strlen(argv[2]) + 1);
	if (!text)
		return 1;
	len = decode(argv[2], text);
	fd = open(argv[1], O_WRONLY);
	if (fd < 0) {
		printf("error %s\n", errname(errno));
		free(text);
		return 1;
	}
	w = write(fd, text, len);
	if (w < 0)
		printf("error %s\n", errname(errno));
	else
		printf("ok %zd\n", w);
	close(fd);
	free(text);
	return w < 0 ? 1 : 0;
}
