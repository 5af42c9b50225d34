// Intrusive list primitives.
#include "enet/list.h"

// Links, unlinks and splices nodes of circular lists by rewriting neighbour pointers; because the
// sentinel is a node too, no operation needs a case for the first, last or empty position.
void enet_list_clear(ENetList* list)
{
    list->sentinel.next = &list->sentinel;
    list->sentinel.previous = &list->sentinel;
}

ENetListIterator enet_list_insert(ENetListIterator position, void* data)
{
    ENetListIterator result = static_cast<ENetListIterator>(data);

    result->previous = position->previous;
    result->next = position;

    result->previous->next = result;
    position->previous = result;

    return result;
}

void* enet_list_remove(ENetListIterator position)
{
    position->previous->next = position->next;
    position->next->previous = position->previous;

    return position;
}

// Moves the run dataFirst to dataLast, both included, in front of position, in constant time.
// Position must lie outside the run.
ENetListIterator enet_list_move(ENetListIterator position, void* dataFirst, void* dataLast)
{
    ENetListIterator first = static_cast<ENetListIterator>(dataFirst);
    ENetListIterator last = static_cast<ENetListIterator>(dataLast);

    first->previous->next = last->next;
    last->next->previous = first->previous;

    first->previous = position->previous;
    last->next = position;

    first->previous->next = first;
    position->previous = last;

    return first;
}

// Walks the whole list, so enet_list_empty is the cheaper test for emptiness.
size_t enet_list_size(ENetList* list)
{
    size_t size = 0;

    for (ENetListIterator position = enet_list_begin(list); position != enet_list_end(list);
         position = enet_list_next(position))
        ++size;

    return size;
}
