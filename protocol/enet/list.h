// Intrusive circular doubly linked lists with a sentinel node: queueing a
// command or a peer never allocates.
#pragma once

#include <cstddef>

// Defines nodes that live inside the queued objects, with macros for walking them; code that casts
// a node to its object needs the node to be the first member.
typedef struct _ENetListNode {
    struct _ENetListNode* next;
    struct _ENetListNode* previous;
} ENetListNode;

typedef ENetListNode* ENetListIterator;

typedef struct _ENetList {
    // Holds no data: next is the first element, previous the last.
    ENetListNode sentinel;
} ENetList;

void enet_list_clear(ENetList* list);
ENetListIterator enet_list_insert(ENetListIterator position, void* data);
void* enet_list_remove(ENetListIterator position);
ENetListIterator enet_list_move(ENetListIterator position, void* dataFirst, void* dataLast);
size_t enet_list_size(ENetList* list);

#define enet_list_begin(list) ((list)->sentinel.next)
#define enet_list_end(list) (&(list)->sentinel)
#define enet_list_empty(list) (enet_list_begin(list) == enet_list_end(list))
#define enet_list_next(iterator) ((iterator)->next)
#define enet_list_previous(iterator) ((iterator)->previous)
// On an empty list this yields the sentinel, not null, so test enet_list_empty first.
#define enet_list_front(list) ((void*)(list)->sentinel.next)
#define enet_list_back(list) ((void*)(list)->sentinel.previous)
