/*
 * Exercises the linked list of cm_list.h through its public calls, with strdup'd strings as data.
 * walk checks on every pass that each node's prev is the node before it, that tail is the last
 * node reached and that count matches, so each order check also checks the links.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cm_list.h"

namespace {

char *dup(const char *s)
{
	// Heap copies, since listnode_delete frees the data it removes.
	return strdup(s);
}

std::vector<std::string> walk(const struct list *l)
{
	std::vector<std::string> out;
	const struct listnode *prev = nullptr;
	for (const struct listnode *n = l->head; n; n = n->next) {
		EXPECT_EQ(n->prev, prev);
		prev = n;
		out.push_back(static_cast<const char *>(n->data));
	}
	EXPECT_EQ(l->tail, prev);
	EXPECT_EQ(static_cast<int>(out.size()), l->count);
	return out;
}

TEST(List, AddDeleteAndOwnership)
{
	struct list *l = list_new();
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(l->head, nullptr);
	EXPECT_EQ(l->count, 0);
	char *a = dup("A");
	listnode_add(l, a);
	EXPECT_EQ(walk(l), (std::vector<std::string>{"A"}));
	listnode_delete(l, a); // frees a
	EXPECT_EQ(l->head, nullptr);
	EXPECT_EQ(l->tail, nullptr);
	EXPECT_EQ(l->count, 0);

	char *b = dup("B"), *c = dup("C"), *d = dup("D");
	listnode_add(l, b);
	listnode_add(l, c);
	listnode_add(l, d);
	char other[] = "X";
	listnode_delete(l, other); // not in the list: nothing changes, nothing freed
	EXPECT_EQ(walk(l), (std::vector<std::string>{"B", "C", "D"}));
	listnode_delete(l, c);
	EXPECT_EQ(walk(l), (std::vector<std::string>{"B", "D"}));
	// Empties the list but keeps the list itself, which list_delete then frees.
	list_delete_all_node(l);
	EXPECT_EQ(l->count, 0);
	EXPECT_EQ(l->head, nullptr);
	list_delete(l);
}

TEST(List, MoveFront)
{
	struct list *l = list_new();
	listnode_add(l, dup("A"));
	listnode_add(l, dup("B"));
	struct listnode *c = listnode_add(l, dup("C"));
	// Returns the list it was given; moving the tail C to the front leaves B as the new tail.
	EXPECT_EQ(list_movefront_node(l, c), l);
	EXPECT_EQ(walk(l), (std::vector<std::string>{"C", "A", "B"}));
	EXPECT_STREQ(static_cast<char *>(l->tail->data), "B");
	list_movefront_node(l, l->head); // already the head
	EXPECT_EQ(walk(l), (std::vector<std::string>{"C", "A", "B"}));
	struct listnode *a = l->head->next;
	// Moving a middle node keeps the other nodes in their order.
	list_movefront_node(l, a);
	EXPECT_EQ(walk(l), (std::vector<std::string>{"A", "C", "B"}));
	list_delete(l);
}

TEST(List, DeleteNodeKeepsData)
{
	struct list *l = list_new();
	char *a = dup("A");
	struct listnode *n = listnode_add(l, a);
	listnode_add(l, dup("B"));
	list_delete_node(l, n);
	EXPECT_EQ(walk(l), (std::vector<std::string>{"B"}));
	EXPECT_STREQ(a, "A"); // still the caller's
	std::free(a);
	l->count = -3; // a negative count is reset before the next add
	listnode_add(l, dup("C"));
	EXPECT_EQ(l->count, 1);
	list_delete(l);
}

} // namespace
