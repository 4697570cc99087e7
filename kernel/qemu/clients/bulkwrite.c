/*
 * bulkwrite FILE CHUNK: copies standard input into FILE in writes of at
 * most CHUNK bytes over one open, then closes it - the way a signature
 * database is handed to a bulk control file. Exit 0, or 1 with the failing
 * step and errno text on standard error.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	static char buf[256 * 1024];
	char *end;
	long chunk;
	int fd;

	if (argc != 3) {
		fprintf(stderr, "usage: bulkwrite FILE CHUNK < data\n");
		return 2;
	}
	chunk = strtol(argv[2], &end, 10);
	if (*end || chunk < 1 || chunk > (long)sizeof(buf)) {
		fprintf(stderr, "bulkwrite: bad chunk size %s\n", argv[2]);
		return 2;
	}
	fd = open(argv[1], O_WRONLY);
	if (fd < 0) {
		fprintf(stderr, "bulkwrite: open: %s\n", strerror(errno));
		return 1;
	}
	for (;;) {
		ssize_t n = 0, off = 0;

		/* fill a whole chunk: a pipe hands over at most its own size */
		while (n < chunk) {
			ssize_t r = read(0, buf + n, (size_t)(chunk - n));

			if (r < 0 && errno == EINTR)
				continue;
			if (r < 0) {
				fprintf(stderr, "bulkwrite: read: %s\n",
					strerror(errno));
				close(fd);
				return 1;
			}
			if (r == 0)
				break;
			n += r;
		}
		if (n == 0)
			break;
		while (off < n) {
			ssize_t w = write(fd, buf + off, (size_t)(n - off));

			if (w <= 0) {
				fprintf(stderr, "bulkwrite: write: %s\n",
					w < 0 ? strerror(errno) : "nothing taken");
				close(fd);
				return 1;
			}
			off += w;
		}
	}
	if (close(fd) < 0) {
		fprintf(stderr, "bulkwrite: close: %s\n", strerror(errno));
		return 1;
	}
	return 0;
}
