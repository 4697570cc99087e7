// SPDX-License-Identifier: GPL-2.0
/*
 * Text helpers of the vtools module. Plain C on purpose: no kernel service
 * is called, so the same file also builds into user-space unit tests.
 */
#include <linux/kernel.h>
#include <linux/ctype.h>
#include <linux/errno.h>
#include <linux/string.h>
#include "vtools.h"

static int v_is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
	       c == '\f';
}

char *v_trim(char *s)
{
	char *end;

	if (!s)
		return s;
	while (v_is_blank(*s))
		s++;
	end = s + strlen(s);
	while (end > s && v_is_blank(end[-1]))
		end--;
	*end = '\0';
	return s;
}

static int v_digit(char c, int base)
{
	int d;

	if (c >= '0' && c <= '9')
		d = c - '0';
	else if (c >= 'a' && c <= 'z')
		d = c - 'a' + 10;
	else if (c >= 'A' && c <= 'Z')
		d = c - 'A' + 10;
	else
		return -1;
	return d < base ? d : -1;
}

long v_strtol(const char *s, char **end, int base)
{
	const char *p = s;
	unsigned long acc = 0, limit;
	int neg = 0, any = 0, over = 0, d;

	if (end)
		*end = (char *)s;
	if (!s || (base != 0 && (base < 2 || base > 36)))
		return 0;
	while (v_is_blank(*p))
		p++;
	if (*p == '-' || *p == '+')
		neg = *p++ == '-';
	if ((base == 0 || base == 16) && p[0] == '0' &&
	    (p[1] == 'x' || p[1] == 'X') && v_digit(p[2], 16) >= 0) {
		p += 2;
		base = 16;
	} else if (base == 0) {
		base = p[0] == '0' ? 8 : 10;
	}
	/* magnitude limit: LONG_MAX, or LONG_MAX + 1 for a negative number */
	limit = neg ? (unsigned long)LONG_MAX + 1UL : (unsigned long)LONG_MAX;
	for (; (d = v_digit(*p, base)) >= 0; p++) {
		any = 1;
		if (over)
			continue;
		if (acc > (limit - (unsigned long)d) / (unsigned long)base)
			over = 1;
		else
			acc = acc * (unsigned long)base + (unsigned long)d;
	}
	if (!any)
		return 0;
	if (end)
		*end = (char *)p;
	if (over)
		return neg ? LONG_MIN : LONG_MAX;
	if (neg)
		return acc == (unsigned long)LONG_MAX + 1UL ? LONG_MIN :
							     -(long)acc;
	return (long)acc;
}

int v_atoi(const char *s)
{
	long v = v_strtol(s, NULL, 10);

	if (v > INT_MAX)
		return INT_MAX;
	if (v < INT_MIN)
		return INT_MIN;
	return (int)v;
}

int v_split_cmd(char *line, char **word, char **arg)
{
	char *w, *a, *end;

	/* drop trailing blanks and the newline an interactive writer adds */
	end = line + strlen(line);
	while (end > line && strchr(" \t\r\n", end[-1]))
		*--end = '\0';
	w = line;
	while (*w == ' ' || *w == '\t')
		w++;
	a = w;
	while (*a && *a != ' ' && *a != '\t')
		a++;
	if (*a) {
		*a++ = '\0';
		while (*a == ' ' || *a == '\t')
			a++;
	}
	*word = w;
	*arg = a;
	return *w ? 0 : -EINVAL;
}
