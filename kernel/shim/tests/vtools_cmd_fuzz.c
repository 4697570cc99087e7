// SPDX-License-Identifier: GPL-2.0
/*
 * Fuzz target of the vtools module's command-line split (a line written to
 * a /proc/vtx command file): the line as the module copies it (up to
 * PROCX_CMD_MAX bytes, terminated), split in place; the word and the rest
 * must be what the line says, inside the line.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kshim.h"
#include "vtools.h"

#define REQUIRE(c) do { if (!(c)) __builtin_trap(); } while (0)
#define CMD_MAX 4096

static int blank(char c)
{
	return c == ' ' || c == '\t';
}

/*
 * Runs only when a line was split into a word and a rest, both as the
 * line says: the reach test asks that a seed gets here.
 */
static __attribute__((noinline)) void split_word_and_rest(void)
{
	static volatile int seen;

	seen = seen + 1;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char *line, *copy, *word = NULL, *arg = NULL, *t, *end;
	size_t n;
	int ret;

	if (size > CMD_MAX)
		size = CMD_MAX;
	line = malloc(size + 1);
	copy = malloc(size + 1);
	REQUIRE(line && copy);
	memcpy(line, data, size);
	line[size] = '\0';
	memcpy(copy, line, size + 1);
	n = strlen(line);

	ret = v_split_cmd(line, &word, &arg);

	/* what the split should give, computed on the copy */
	end = copy + n;
	while (end > copy && strchr(" \t\r\n", end[-1]))
		end--;
	*end = '\0';
	t = copy;
	while (blank(*t))
		t++;
	REQUIRE(word >= line && word <= line + n);
	REQUIRE(arg >= line && arg <= line + n);
	REQUIRE((ret == 0) == (*t != '\0'));
	REQUIRE(ret == 0 || ret == -EINVAL);
	/* the word: the first run of non-blanks */
	REQUIRE(strlen(word) == strcspn(t, " \t"));
	REQUIRE(!strncmp(word, t, strlen(word)));
	/* the rest: after the blanks that follow the word */
	t += strlen(word);
	while (blank(*t))
		t++;
	REQUIRE(!strcmp(arg, t));
	REQUIRE(!*arg || !blank(arg[0]));
	REQUIRE(!*arg || !strchr(" \t\r\n", arg[strlen(arg) - 1]));
	if (ret == 0 && *word && *arg)
		split_word_and_rest();
	free(line);
	free(copy);
	return 0;
}
