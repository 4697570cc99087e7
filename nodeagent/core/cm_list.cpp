/*
 * Keeps a doubly linked list of caller pointers with a head, a tail and a count. listnode_add
 * appends at the tail. listnode_delete and list_delete_all_node free both node and data,
 * list_delete_node frees only the node, and list_free frees only the list header. unlink_node
 * detaches the node for every removal and for the move to the front.
 */
#include "cm_list.h"

#include <cstdlib>

namespace {

// A node with no predecessor is the head and one with no successor is the tail, so the list's ends
// move instead; the node's own links are cleared afterwards.
void unlink_node(struct list *l, struct listnode *n)
{
	if (n->prev)
		n->prev->next = n->next;
	else
		l->head = n->next;
	if (n->next)
		n->next->prev = n->prev;
	else
		l->tail = n->prev;
	n->next = n->prev = nullptr;
}

} // namespace

extern "C" struct list *list_new(void)
{
	return static_cast<struct list *>(std::calloc(1, sizeof(struct list)));
}

extern "C" void list_free(struct list *l)
{
	std::free(l);
}

extern "C" struct listnode *listnode_add(struct list *l, void *data)
{
	if (!l)
		return nullptr;
	auto *n = static_cast<struct listnode *>(std::calloc(1, sizeof(struct listnode)));
	if (!n)
		return nullptr;
	n->data = data;
	n->prev = l->tail;
	if (l->tail)
		l->tail->next = n;
	else
		l->head = n;
	l->tail = n;
	// A negative count is raised to zero before this node is counted.
	if (l->count < 0)
		l->count = 0;
	l->count++;
	return n;
}

extern "C" void listnode_delete(struct list *l, void *data)
{
	if (!l)
		return;
	// Only the first node holding this exact pointer is removed.
	for (struct listnode *n = l->head; n; n = n->next) {
		if (n->data != data)
			continue;
		unlink_node(l, n);
		l->count--;
		std::free(n->data);
		std::free(n);
		return;
	}
}

extern "C" void list_delete_all_node(struct list *l)
{
	if (!l)
		return;
	struct listnode *n = l->head;
	while (n) {
		struct listnode *next = n->next;
		std::free(n->data);
		std::free(n);
		n = next;
	}
	l->head = l->tail = nullptr;
	l->count = 0;
}

extern "C" void list_delete(struct list *l)
{
	if (!l)
		return;
	list_delete_all_node(l);
	std::free(l);
}

extern "C" void list_delete_node(struct list *l, struct listnode *node)
{
	if (!l || !node)
		return;
	unlink_node(l, node);
	l->count--;
	std::free(node);
}

extern "C" struct list *list_movefront_node(struct list *l, struct listnode *node)
{
	if (!l || !node || l->head == node)
		return l;
	unlink_node(l, node);
	node->prev = nullptr;
	node->next = l->head;
	if (l->head)
		l->head->prev = node;
	l->head = node;
	if (!l->tail)
		l->tail = node;
	return l;
}
