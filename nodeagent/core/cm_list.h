// Doubly-linked list of caller pointers, exported for the libraries loaded
// into the agent's process. The list owns the data its nodes hold: deleting
// a node through the list frees the data too, except list_delete_node.
#ifndef NODEAGENT_CM_LIST_H
#define NODEAGENT_CM_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

struct listnode {
	struct listnode *next;
	struct listnode *prev;
	void *data;
};

struct list {
	struct listnode *head;
	struct listnode *tail;
	int count;
};

struct list *list_new(void);
void list_free(struct list *l);
struct listnode *listnode_add(struct list *l, void *data);
void listnode_delete(struct list *l, void *data);
void list_delete_all_node(struct list *l);
void list_delete(struct list *l);
void list_delete_node(struct list *l, struct listnode *node);
struct list *list_movefront_node(struct list *l, struct listnode *node);

#ifdef __cplusplus
}
#endif
#endif
